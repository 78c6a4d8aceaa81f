// `ovrin unlink`: this machine leaves the account (with the account's
// password) and is left clean, even when the backend cannot be reached.
#include <ostream>

#include "base/json_fields.h"
#include "base/text.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/cli/cli_internal.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/cli/setup_cli_internal.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::cli::commands {

namespace {

using namespace detail;
using server_units::systemd_in_charge;
using server_units::units_off;
using withdrawal::_limpiar_local;
using withdrawal::_soltar_puertos_router;
using withdrawal::EXAMPLE_EMAIL;

// Works in two halves. Up to the login nothing on the machine is changed, and each early return
// leaves it as it was. After the login, or after a login that failed for another reason than a
// refusal, the units, ports, registration and local files are undone in turn, and the result is OK
// even if the backend was not reached.
int unlink_command(const Invocation& inv) {
    const Settings& s = inv.settings;
    const options::Parsed& args = inv.args;
    Context& ctx = inv.ctx;
    if (!check_root("unlink", ctx)) return SIN_VINCULAR;
    auto creds = credentials::load_agent_credentials(s);
    if (!creds) {
        *ctx.out << "This machine is not linked to any account: nothing to unlink.\n";
        return SIN_VINCULAR;
    }
    // ctx.account is the factory for the account session and may be empty; this is checked before
    // the user is asked anything.
    if (!ctx.account) return not_in_this_build("unlink", ctx);
    std::string email = base::string_or_integer_member(*creds, "email");
    *ctx.out << "This machine will be unlinked from " << email << ":\n"
             << "  - the VPN server stops and its clients can no longer connect\n"
             << "  - its router and relay ports are released\n"
             << "  - its credentials and its clients' keys are deleted\n"
             << "  - it no longer starts at boot\n";
    if (!args.has("yes")) {
        *ctx.out << "Unlink this machine? [y/N] " << std::flush;
        // Only these four answers go on, in either case and with spaces around them, so " Yes " is
        // accepted. An empty line cancels.
        std::string answer = base::lower(base::trim(read_line(*ctx.in)));
        if (answer != "s" && answer != "si" && answer != "y" && answer != "yes") {
            *ctx.out << "Cancelled: nothing was changed.\n";
            return SIN_VINCULAR;
        }
    }
    setup_cli::PasswordSources sources{args.has("password-stdin"), args.value("password")};
    setup_cli::Io io = setup_cli::default_io();
    // The password helper gets the same input stream as the confirmation. With --password-stdin
    // and without --yes, the answer is therefore read first and the password after it.
    io.in = ctx.in;
    io.out = ctx.out;
    io.err = ctx.err;
    // When no password could be read, an empty one is sent and the login decides.
    std::string password = setup_cli::_password(sources, io).value_or("");

    std::unique_ptr<AccountLink> account = ctx.account(s);
    std::optional<std::string> unreachable;
    try {
        // The login comes before any change so that a refusal can truthfully say that nothing was
        // changed. Refused is caught ahead of the general handler, which would otherwise take a
        // refusal for an unreachable backend and go on to clean up.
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
    // Skipped when the login already failed, since there is no session to unregister with. An
    // exception here is kept for the warning below and does not stop the local cleanup.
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

}  // namespace

SubCommand unlink() {
    using options::Takes;
    return {line("unlink", "Unlink this machine and leave it clean.",
                 {{{"-y", "--yes"}, Takes::Nothing, "", "Do not ask for confirmation.", ""},
                  {{"-p", "--password"}, Takes::Value, "PASSWORD",
                   "Password (not recommended: it stays in the shell history).", ""},
                  {{"--password-stdin"}, Takes::Nothing, "", "Read the password from standard input.", ""}}),
            unlink_command};
}

}  // namespace ovrin::tandrel::cli::commands
