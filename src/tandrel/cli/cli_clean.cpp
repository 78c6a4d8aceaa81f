// The account link of `ovrin unlink` and `ovrin desinstalar`: the setup
// command's backend client unless a test installs its own.
#include "tandrel/cli/cli.h"
#include "tandrel/cli/cli_internal.h"

#include "tandrel/cli/setup_cli.h"
#include "tandrel/cli/setup_cli_backend.h"

namespace ovrin::tandrel::cli {

namespace detail {

namespace {

// The setup command's client, as unlink sees it.
class BackendLink : public AccountLink {
public:
    explicit BackendLink(const Settings& s) : client_(s) {}
    void login(const std::string& email, const std::string& password) override {
        try {
            client_.login(email, password);
        } catch (const setup_cli::SetupError& e) {
            throw Refused(e.what());
        }
    }
    void unregister(const std::string& device_id) override { client_.unregister(device_id); }

private:
    setup_cli::BackendClient client_;
};

}  // namespace

AccountLinkFactory& account_link_factory() {
    static AccountLinkFactory factory = [](const Settings& s) { return std::make_unique<BackendLink>(s); };
    return factory;
}

}  // namespace detail

void set_account_link_factory(AccountLinkFactory factory) { detail::account_link_factory() = std::move(factory); }

}  // namespace ovrin::tandrel::cli
