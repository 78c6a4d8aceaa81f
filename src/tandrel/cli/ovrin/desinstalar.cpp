// `ovrin desinstalar`, run by the package's removal script (not listed in the
// help): everything this program left on the machine goes.
#include <cstdlib>
#include <ostream>

#include "base/json_fields.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/cli/cli_internal.h"
#include "tandrel/settings/data_folder.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/system/servidor_linux.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;
using namespace detail;
using server_units::systemd_in_charge;
using server_units::units_off;
using withdrawal::_limpiar_local;
using withdrawal::_soltar_puertos_router;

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
    delete_data_folder(settings.data_dir());
    *ctx.out << "Ovrin Server uninstalled: nothing is left on this machine.\n";
    return OK;
}

namespace commands {

SubCommand desinstalar() {
    return {line("desinstalar", ""), [](const Invocation& inv) { return cli::desinstalar(inv.settings, inv.ctx); }};
}

}  // namespace commands

}  // namespace ovrin::tandrel::cli
