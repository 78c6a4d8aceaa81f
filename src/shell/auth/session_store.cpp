#include "shell/auth/session_store.h"

#include "shell/auth/keyring.h"
#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"

#include <system_error>

namespace ovrin::auth {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

CredentialStore& system_credential_store() {
    static std::unique_ptr<CredentialStore> store = make_platform_store();
    return *store;
}

namespace session_store {
namespace {

base::Logger log() { return base::logger("auth.session_store"); }

bool store_available(CredentialStore& store) {
    try {
        return store.available();
    } catch (...) {
        return false;  // any error while looking for the store means there is none
    }
}

// session.json as an object, or nothing when missing, unreadable or not JSON.
std::optional<ojson> read_session_file(const fs::path& path) {
    auto text = base::read_text(path);
    if (!text) return std::nullopt;
    return base::try_parse_json(*text, base::JsonTop::Object);
}

}  // namespace

void save(const fs::path& data_dir, const std::string& email, const std::string& refresh, CredentialStore& store) {
    fs::create_directories(data_dir);
    bool in_store = false;
    if (store_available(store)) {
        try {
            store.set(SERVICE, email, refresh);
            // A store that takes the secret but gives back something else would
            // lose the session: only trust it after reading the token back.
            if (store.get(SERVICE, email) != refresh) throw std::runtime_error("the stored token does not read back");
            in_store = true;
        } catch (const std::exception& e) {
            log()->warn("keyring no disponible ({}); se guarda en fichero", e.what());
        }
    }
    ojson data{{"email", email}, {"refresh", in_store ? ojson(nullptr) : ojson(refresh)}};
    fs::path path = data_dir / FILE;
    base::write_secret(path, base::dumps(data));  // owner-only from creation
    std::error_code ec;                           // and after the write; a failure is harmless
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

std::optional<ojson> load(const fs::path& data_dir, CredentialStore& store) {
    auto data = read_session_file(data_dir / FILE);
    if (!data) return std::nullopt;
    std::string email = base::string_member(*data, "email");
    if (email.empty()) return std::nullopt;
    std::string token = base::string_member(*data, "refresh");
    if (token.empty() && store_available(store)) {
        try {
            token = store.get(SERVICE, email).value_or("");
        } catch (...) {
            token.clear();
        }
    }
    if (token.empty()) return std::nullopt;
    return ojson{{"email", email}, {"refresh", token}};
}

void clear(const fs::path& data_dir, CredentialStore& store) {
    fs::path path = data_dir / FILE;
    std::string email;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (auto data = read_session_file(path)) {
            email = base::string_member(*data, "email");
            fs::remove(path, ec);
        }
    }
    if (!email.empty() && store_available(store)) {
        try {
            store.remove(SERVICE, email);
        } catch (...) {
        }
    }
}

}  // namespace session_store
}  // namespace ovrin::auth
