// Systems without a credential store we know how to use: the file keeps the token.
#if !defined(OVRIN_WITH_LIBSECRET) && !defined(__APPLE__) && !defined(_WIN32)

#include "shell/auth/keyring.h"

#include <stdexcept>

namespace ovrin::auth {
namespace {

class NoStore : public CredentialStore {
public:
    bool available() override { return false; }
    void set(const std::string&, const std::string&, const std::string&) override {
        throw std::runtime_error("no credential store");
    }
    std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
    void remove(const std::string&, const std::string&) override {}
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_store() { return std::make_unique<NoStore>(); }

}  // namespace ovrin::auth

#endif
