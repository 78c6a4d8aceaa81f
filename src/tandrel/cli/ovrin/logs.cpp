// `ovrin logs`: the journal of the server's units, on this terminal.
#include <iostream>

#include "base/process.h"
#include "base/process_attached.h"
#include "base/text.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::cli::commands {

namespace {

bool valid_whole_number(const std::string& s) {
    std::string t = base::trim(s);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t = t.substr(1);
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

int logs_command(const Invocation& inv) {
    Context& ctx = inv.ctx;
    if (base::which("journalctl").empty()) {
        *ctx.err << "journalctl is not available on this machine.\n";
        return SIN_SYSTEMD;
    }
    std::vector<std::string> argv = {"journalctl", "-n", inv.args.value("lines").value_or("")};
    for (const auto& u : server_units::_unidades(inv.settings)) {
        argv.push_back("-u");
        argv.push_back(u);
    }
    if (inv.args.has("follow")) argv.push_back("-f");
    ctx.out->flush();
    return base::run_attached(argv);
}

}  // namespace

SubCommand logs() {
    using options::Takes;
    // The number of lines is checked as the command line is read, so a mistake
    // shows the usage like any other.
    auto check = [](const options::Parsed& args) {
        const std::string lines = args.value("lines").value_or("");
        if (!valid_whole_number(lines))
            throw options::UsageError("argument -n/--lines: invalid int value: " + base::repr(lines), args.command);
    };
    return {line("logs", "The agent log.",
                 {{{"-f", "--follow"}, Takes::Nothing, "", "Follow live.", ""},
                  {{"-n", "--lines"}, Takes::Value, "LINES", "How many lines.", "50", "50"}}),
            logs_command, check};
}

}  // namespace ovrin::tandrel::cli::commands
