/*
 * Runs one systemctl verb over the server's units and turns the outcome into a sentence and an
 * exit status. service_command builds the table entry, and its handler later passes the action and
 * the invocation to run_service_action. That function first needs systemd in charge, then root,
 * and only then starts the process. Messages go to the streams of the invocation's Context.
 */
#include "tandrel/cli/ovrin/service_action.h"

#include <chrono>
#include <ostream>

#include "base/process.h"
#include "base/text.h"
#include "tandrel/cli/cli_internal.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::cli::commands {

namespace {

bool check_systemd(const Settings& s, Context& ctx) {
    if (server_units::systemd_in_charge(s)) return true;
    *ctx.err << "systemd is not in charge here (container, WSL or another init).\n"
             << "Start the agent by hand:  notify &  and  upnp &\n";
    return false;
}

}  // namespace

int run_service_action(const ServiceAction& action, const Invocation& inv) {
    Context& ctx = inv.ctx;
    if (!check_systemd(inv.settings, ctx)) return SIN_SYSTEMD;
    if (!detail::check_root(action.verb, ctx)) return SIN_VINCULAR;
    std::vector<std::string> argv = {"systemctl", action.verb};
    // enable by itself only changes what starts at boot; --now starts the units in the same call.
    if (action.verb == "enable") argv.push_back("--now");  // disable leaves them running
    for (const auto& u : server_units::_unidades(inv.settings)) argv.push_back(u);
    std::string failure;
    try {
        base::RunResult r = base::run(argv, std::chrono::seconds(120));
        if (!r.ok()) {
            // The text falls back from stderr to stdout to the exit status, so a failed run cannot
            // leave failure empty, which would read as success below.
            failure = base::trim(r.err);
            if (failure.empty()) failure = base::trim(r.out);
            if (failure.empty()) failure = "exit status " + std::to_string(r.code);
        }
    } catch (const base::ProcessError& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        *ctx.err << "Could not " << action.description << ": " << failure << "\n";
        return SIN_VINCULAR;
    }
    *ctx.out << action.done << "\n";
    return OK;
}

SubCommand service_command(const ServiceAction& action, const std::string& help) {
    // The action is captured by value because callers pass a temporary that is gone by the time
    // the handler runs.
    return {line(action.verb, help), [action](const Invocation& inv) { return run_service_action(action, inv); }};
}

}  // namespace ovrin::tandrel::cli::commands
