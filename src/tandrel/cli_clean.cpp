// Leaving the machine clean: unlink, the notify agent's retirement, package removal.
#include "tandrel/cli.h"
#include "tandrel/cli_internal.h"

#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "tandrel/data_folder.h"
#include "tandrel/servidor_linux.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/setup_cli.h"
#include "tandrel/setup_cli_backend.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;
using namespace detail;
using server_units::systemd_in_charge;
using server_units::units_off;
using withdrawal::_limpiar_local;
using withdrawal::_soltar_puertos_router;
using withdrawal::EXAMPLE_EMAIL;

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

int unlink_command(const Settings& s, const Args& args, Context& ctx) {
    if (!check_root("unlink", ctx)) return SIN_VINCULAR;
    auto creds = credentials::load_agent_credentials(s);
    if (!creds) {
        *ctx.out << "This machine is not linked to any account: nothing to unlink.\n";
        return SIN_VINCULAR;
    }
    if (!ctx.account) return not_in_this_build("unlink", ctx);
    std::string email = text_of(*creds, "email");
    *ctx.out << "This machine will be unlinked from " << email << ":\n"
             << "  - the VPN server stops and its clients can no longer connect\n"
             << "  - its router and relay ports are released\n"
             << "  - its credentials and its clients' keys are deleted\n"
             << "  - it no longer starts at boot\n";
    if (!args.count("yes")) {
        *ctx.out << "Unlink this machine? [y/N] " << std::flush;
        std::string answer = base::lower(base::trim(read_line(*ctx.in)));
        if (answer != "s" && answer != "si" && answer != "y" && answer != "yes") {
            *ctx.out << "Cancelled: nothing was changed.\n";
            return SIN_VINCULAR;
        }
    }
    setup_cli::PasswordSources sources{args.count("password-stdin") > 0, std::nullopt};
    if (auto it = args.find("password"); it != args.end()) sources.option = it->second;
    setup_cli::Io io = setup_cli::default_io();
    io.in = ctx.in;
    io.out = ctx.out;
    io.err = ctx.err;
    std::string password = setup_cli::_password(sources, io).value_or("");

    std::unique_ptr<AccountLink> account = ctx.account(s);
    std::optional<std::string> unreachable;
    try {
        account->login(email, password);
    } catch (const AccountLink::Refused& e) {
        *ctx.err << "ERROR: " << e.what() << " Nothing was changed.\n";
        return SIN_VINCULAR;
    } catch (const std::exception& e) {
        unreachable = e.what();  // go on offline: the machine is cleaned up all the same
    }
    if (systemd_in_charge(s)) {
        units_off(s);
        *ctx.out << "Server stopped and removed from boot.\n";
    }
    for (const auto& line : _soltar_puertos_router(s)) *ctx.out << line << "\n";
    if (!unreachable) {
        try {
            account->unregister(s.device_id());  // the backend releases the relay port itself
            *ctx.out << "Machine unlinked from Ovrin.\n";
        } catch (const std::exception& e) {
            unreachable = e.what();
        }
    }
    if (unreachable)
        *ctx.out << "WARNING: could not reach Ovrin (" << *unreachable << "). This machine is cleaned up anyway;\n"
                 << "         you can move the server to another machine from there.\n";
    int n = _limpiar_local(s);
    *ctx.out << "Deleted the credentials and " << n << " client(s) from this machine.\n\n"
             << "To use it as a server again:  sudo ovrin setup -e " << EXAMPLE_EMAIL << "\n";
    return OK;
}

}  // namespace detail

void set_account_link_factory(AccountLinkFactory factory) { account_link_factory() = std::move(factory); }

namespace {

// The backend lets a machine go only with the account's password, which a
// package removal has no way to ask for; when OVRIN_PASSWORD is set (as in
// `OVRIN_PASSWORD=... apt remove ovrin`) the machine is unlinked there too.
void unlink_at_backend(const Settings& settings, Context& ctx) {
    std::optional<ojson> creds;
    try {
        creds = credentials::load_agent_credentials(settings);
    } catch (const std::exception&) {  // a damaged file names no account to unlink
    }
    if (!creds) return;
    const char* password = std::getenv("OVRIN_PASSWORD");
    if (!password || !*password || !ctx.account) {
        *ctx.out << "This machine stays listed at Ovrin: move the server to another machine from there.\n";
        return;
    }
    try {
        std::unique_ptr<AccountLink> account = ctx.account(settings);
        account->login(text_of(*creds, "email"), password);
        account->unregister(settings.device_id());  // the backend releases the relay port itself
        *ctx.out << "Machine unlinked from Ovrin.\n";
    } catch (const std::exception& e) {
        *ctx.out << "WARNING: could not unlink this machine at Ovrin (" << e.what() << ");\n"
                 << "         you can move the server to another machine from there.\n";
    }
}

}  // namespace

int desinstalar(const Settings& settings, Context& ctx) {
    if (systemd_in_charge(settings)) units_off(settings);
    for (const auto& line : _soltar_puertos_router(settings)) *ctx.out << line << "\n";
    unlink_at_backend(settings, ctx);
    _limpiar_local(settings);
    // before the data folder goes: the marker that proves the .conf is ours lives there
    if (servidor_linux::borrar_servidor_si_es_nuestro(settings)) *ctx.out << "Ovrin WireGuard server deleted.\n";
    // The lock the peer files are edited under sits beside the server .conf and
    // is ours, whoever made the .conf.
    std::error_code lock_ec;
    fs::remove(settings.server_conf().string() + ".lock", lock_ec);
    borrar_carpeta(settings.data_dir());
    *ctx.out << "Ovrin Server uninstalled: nothing is left on this machine.\n";
    return OK;
}

}  // namespace ovrin::tandrel::cli
