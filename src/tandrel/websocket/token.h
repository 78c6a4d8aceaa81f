// The channel token: the credential both websocket channels carry in their URL.
// Normally the backend hands it out ready (provisioning `ws_token`) and it is used
// as it is. A machine set up without one builds it here from the shared key.
//
// Locally built token: the base64url text, without padding, of
//
//     version 0x01 (1 byte) | salt (16) | nonce (12) | AES-256-GCM ciphertext | tag (16)
//
// where the AES key is PBKDF2-HMAC-SHA256(shared key as UTF-8, salt, 200000 rounds,
// 32 bytes), the version byte is the associated data, salt and nonce are random for
// every token, and the plaintext is the JSON text {"device_token": ..., "email": ...}
// (", " and ": " separators, non-ASCII escaped). The backend opens it with the same
// shared key (tools/channel_token.py is that side for the development backend). The
// text uses only letters, digits, '-' and '_', so it travels in a query unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovrin::tandrel::websocket {

class TokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shared key from the key file, trimmed. TokenError when the file is missing
// or holds nothing but blanks.
std::string read_key(const std::filesystem::path& key_file);

// The channel token. A non-empty ready token wins (the key file is then never read);
// otherwise a non-empty `key`, else the key read from `key_file`; with neither,
// TokenError "Hace falta ws_token, key o key_file.".
std::string build_ws_token(const std::string& device_token, const std::string& email,
                           const std::optional<std::string>& ws_token = std::nullopt,
                           const std::optional<std::string>& key = std::nullopt,
                           const std::optional<std::filesystem::path>& key_file = std::nullopt);

// The cipher alone: `plaintext` sealed with `key` in the format above.
std::string seal_with_key(const std::string& key, const std::string& plaintext);

}  // namespace ovrin::tandrel::websocket
