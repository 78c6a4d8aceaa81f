// Leaving the machine clean: unlink, the notify agent's retirement, package removal.
#include "tandrel/cli.h"
#include "tandrel/cli_internal.h"

#include <cstdlib>
#include <iostream>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/data_folder.h"
#include "tandrel/relay.h"
#include "tandrel/servidor_linux.h"
#include "tandrel/setup_cli.h"
#include "tandrel/setup_cli_backend.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;
using namespace detail;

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
    auto creds = setup_cli::load_agent_credentials(s);
    if (!creds) {
        *ctx.out << "This machine is not linked to any account: nothing to unlink.\n";
        return SIN_VINCULAR;
    }
    if (!ctx.account) return not_in_this_build("unlink", ctx);
    std::string email = base::string_or_integer_member(*creds, "email");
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

std::vector<std::string> _soltar_puertos_router(const Settings& settings) {
    fs::path ports = settings.upnp_conf();
    std::error_code ec;
    if (!fs::exists(ports, ec)) return {};
    std::vector<std::string> lines;
    try {
        upnp::ReleaseResult r = upnp::release_ports(settings, ports);
        // release_ports reports its failures instead of throwing them
        if (!r.errors.empty())
            lines.push_back("WARNING: could not release the router port: " + base::join(r.errors, "; "));
        if (!r.released.empty()) lines.push_back("Router port released (" + base::join(r.released, ", ") + ").");
    } catch (const std::exception& e) {
        lines.push_back(std::string("WARNING: could not release the router port: ") + e.what());
    }
    return lines;
}

int _limpiar_local(const Settings& settings, Backend backend) {
    if (!backend) {
        try {
            backend = wireguard::get_backend(settings);
        } catch (const std::exception& e) {
            base::logger("tandrel.cli")->warn("peer backend: {}", e.what());
        }
    }
    try {
        relay::RelayTunnel(settings, backend).disable();
    } catch (const std::exception&) {
    }
    int removed = 0;
    if (backend) {
        std::vector<std::string> names;
        try {
            names = backend->list_clients();
        } catch (const std::exception&) {
        }
        for (const auto& name : names) {
            try {
                if (backend->remove_client(name)) ++removed;
            } catch (const std::exception&) {
            }
        }
    }
    for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "estado.json"}) {
        std::error_code ec;
        fs::remove(settings.data_dir() / f, ec);
    }
    return removed;
}

void retirar_equipo(const Settings& settings, Backend backend, bool end_process) {
    auto log = base::logger("tandrel.cli");
    for (const auto& line : _soltar_puertos_router(settings)) log->warn("{}", line);
    int n = _limpiar_local(settings, backend);
    log->warn("Machine retired: credentials and {} client(s) deleted. To use it again: sudo ovrin setup -e {}", n,
              EXAMPLE_EMAIL);
    // Turning the units off also stops this process, and keeps systemd from
    // starting it at every boot only to be refused again.
    if (systemd_in_charge(settings)) units_off(settings);
    if (end_process) std::_Exit(0);
}

namespace {

// The backend lets a machine go only with the account's password, which a
// package removal has no way to ask for; when OVRIN_PASSWORD is set (as in
// `OVRIN_PASSWORD=... apt remove ovrin`) the machine is unlinked there too.
void unlink_at_backend(const Settings& settings, Context& ctx) {
    std::optional<ojson> creds;
    try {
        creds = setup_cli::load_agent_credentials(settings);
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
        account->login(base::string_or_integer_member(*creds, "email"), password);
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
