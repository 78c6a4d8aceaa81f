/*
 * Produces the credential for the channel URL, either by passing on a ready token or by sealing
 * the device token and email under a shared key. In the second case the key comes from the caller
 * or from a file, the two fields become JSON text, and the encrypted bytes are turned into URL
 * text. No state is kept between calls, and failures surface as TokenError.
 */
#include "tandrel/websocket/token.h"

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

namespace ovrin::tandrel::websocket {

namespace {

constexpr unsigned char VERSION = 0x01;
// The token does not carry the round count, so whoever opens it must use the same number; changing
// it here alone makes new tokens unreadable.
constexpr int ROUNDS = 200000;
constexpr std::size_t SALT_LEN = 16;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
constexpr std::size_t KEY_LEN = 32;

std::string base64url(const std::vector<unsigned char>& data) {
    // The extra byte holds the NUL that EVP_EncodeBlock appends. For 46 bytes of data the buffer
    // is 4 * 16 + 1 = 65, n is 64, and dropping two '=' leaves 62 characters.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

struct CipherCtx {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> p{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
};

}  // namespace

std::string seal_with_key(const std::string& key, const std::string& plaintext) {
    std::vector<unsigned char> out(1 + SALT_LEN + NONCE_LEN + plaintext.size() + TAG_LEN);
    out[0] = VERSION;
    unsigned char* salt = out.data() + 1;
    unsigned char* nonce = salt + SALT_LEN;
    unsigned char* body = nonce + NONCE_LEN;
    // Salt and nonce are adjacent in the buffer, so one call fills all 28 bytes.
    if (RAND_bytes(salt, static_cast<int>(SALT_LEN + NONCE_LEN)) != 1) {
        throw TokenError("no random bytes for the channel token");
    }
    std::array<unsigned char, KEY_LEN> aes_key{};
    if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, static_cast<int>(SALT_LEN), ROUNDS,
                          EVP_sha256(), static_cast<int>(KEY_LEN), aes_key.data()) != 1) {
        throw TokenError("could not derive the channel token key");
    }
    CipherCtx ctx;
    int len = 0;
    int total = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The first failure skips the remaining steps.
    bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.p.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.p.get(), nullptr, nullptr, aes_key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.p.get(), nullptr, &len, out.data(), 1) == 1 &&  // version byte as AAD
              EVP_EncryptUpdate(ctx.p.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())) == 1;
    total = len;
    // GCM adds no bytes here, but the tag can only be fetched after this call.
    ok = ok && EVP_EncryptFinal_ex(ctx.p.get(), body + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), body + total) == 1;
    // Wiped before the check below, so the derived key is also cleared when encryption failed.
    OPENSSL_cleanse(aes_key.data(), aes_key.size());
    if (!ok) throw TokenError("could not encrypt the channel token");
    return base64url(out);
}

std::string read_key(const std::filesystem::path& key_file) {
    std::error_code ec;
    if (!std::filesystem::exists(key_file, ec)) {
        throw TokenError("No existe la clave compartida en " + key_file.string() +
                         ". Usa un token ya cifrado (ws_token) o crea el fichero.");
    }
    auto text = base::read_text(key_file);
    if (!text) throw TokenError("No se puede leer la clave compartida en " + key_file.string() + ".");
    // Trimming keeps a trailing newline in the file from changing the derived key.
    std::string key = base::trim(*text);
    if (key.empty()) throw TokenError("La clave compartida en " + key_file.string() + " esta vacia.");
    return key;
}

std::string build_ws_token(const std::string& device_token, const std::string& email,
                           const std::optional<std::string>& ws_token, const std::optional<std::string>& key,
                           const std::optional<std::filesystem::path>& key_file) {
    if (ws_token && !ws_token->empty()) return *ws_token;
    std::string shared;
    // Unlike a key read from the file, this one is used untrimmed.
    if (key && !key->empty()) {
        shared = *key;
    } else if (key_file && !key_file->empty()) {
        shared = read_key(*key_file);
    } else {
        throw TokenError("Hace falta ws_token, key o key_file.");
    }
    base::ojson plain = {{"device_token", device_token}, {"email", email}};
    return seal_with_key(shared, base::dumps(plain));
}

}  // namespace ovrin::tandrel::websocket
