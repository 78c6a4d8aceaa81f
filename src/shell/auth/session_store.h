// Keeps the user signed in between starts: the refresh token goes into the
// system credential store when the machine has a working one, otherwise into
// session.json in the data directory (administrators only). The e-mail always
// goes into session.json; the password is never stored.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::auth {

// Set, get and delete of one secret by service and account name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // False when the platform offers no working store (for example no session
    // bus); must answer quickly and never hang.
    virtual bool available() = 0;
    virtual void set(const std::string& service, const std::string& account, const std::string& secret) = 0;  // throws
    virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;       // throws
    virtual void remove(const std::string& service, const std::string& account) = 0;                          // throws
};

// The platform's store: Secret Service on Linux (when built with it), Keychain
// on macOS, Credential Manager on Windows; an unavailable one elsewhere.
CredentialStore& system_credential_store();

namespace session_store {

inline constexpr const char* SERVICE = "net.ovrin.server";
inline constexpr const char* FILE = "session.json";

// Fails (std::system_error) only when session.json cannot be written.
void save(const std::filesystem::path& data_dir, const std::string& email, const std::string& refresh,
          CredentialStore& store = system_credential_store());
// {"email", "refresh"}, or nothing when no usable session is saved. Never fails.
std::optional<nlohmann::ordered_json> load(const std::filesystem::path& data_dir,
                                           CredentialStore& store = system_credential_store());
// Never fails.
void clear(const std::filesystem::path& data_dir, CredentialStore& store = system_credential_store());

}  // namespace session_store
}  // namespace ovrin::auth
