// `ovrin`: its command table (one line per sub-command, each in a file of its
// own under cli/ovrin/), the reading of its command line, and its context.
#include "tandrel/cli/cli.h"
#include "tandrel/cli/cli_internal.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "base/host_name.h"
#include "base/system_info.h"
#include "base/terminal.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/cli/status.h"
#include "tandrel/cli/options.h"
#include "tandrel/cli/setup_cli.h"
#include "tandrel/settings/version.h"

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;

namespace detail {

// A missing key and a non-object both give the same static empty object, so lookups can be chained
// without checks. A key that holds null gives that null, not the empty object. When the key exists
// the reference points into obj and must not outlive it.
const ojson& member(const ojson& obj, const char* key) {
    static const ojson empty = ojson::object();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it == obj.end() ? empty : *it;
}

// An absent key counts as no list, because member() then returns an empty object, which is not an
// array.
bool non_empty_list(const ojson& obj, const char* key) {
    const ojson& v = member(obj, key);
    return v.is_array() && !v.empty();
}

// It only reports, so the caller has to stop on false. The action word serves both as the verb of
// the sentence and as the sub-command to retry, so it has to be a real sub-command name.
bool check_root(const std::string& action, Context& ctx) {
    if (ctx.is_root) return true;
    *ctx.err << "Root is required to " << action << ". Try: sudo ovrin " << action << "\n";
    return false;
}

std::string read_line(std::istream& in) {
    std::string line;
    // getline drops the LF but keeps the CR of a CRLF ending, which the loop below removes. At end
    // of input the line stays empty, just as for a blank line.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

int not_in_this_build(const std::string& what, Context& ctx) {
    *ctx.err << "ovrin " << what << " is not available in this build.\n";
    return SIN_VINCULAR;
}


}  // namespace detail

using namespace detail;

namespace {

const std::vector<commands::SubCommand>& sub_commands() {
    // Built on the first call and kept for the whole run, so the references that sub_command()
    // hands out stay valid.
    static const std::vector<commands::SubCommand> table = {
        commands::setup(),  commands::start(), commands::stop(), commands::restart(),
        commands::enable(), commands::disable(), commands::status(), commands::logs(),
        commands::qr(),     commands::unlink(), commands::desinstalar(),
    };
    return table;
}

const options::Command& command_line() {
    static const options::Command c = [] {
        options::Command top{
            "ovrin",
            "This machine's Ovrin server, from the command line.",
            {{{"--version"}, options::Takes::Nothing, "", "Print the version and exit.", ""},
             {{"--config"}, options::Takes::Value, "CONFIG", "Path to config.yaml.", ""}},
        };
        top.dialect = commands::dialect();
        // The parser works on copies of the table's lines, so a sub-command added to the table is
        // parsed and listed with no other change here.
        for (const auto& sub : sub_commands()) top.commands.push_back(sub.line);
        return top;
    }();
    return c;
}

// Goes from the parsed command back to its table entry by name, since the parser's command is a
// copy and not the entry itself. The throw is out of reach as long as command_line() takes its
// commands from this same table.
const commands::SubCommand& sub_command(const options::Parsed& parsed) {
    for (const auto& sub : sub_commands())
        if (sub.line.name() == parsed.command->name()) return sub;
    throw std::logic_error("ovrin: no sub-command " + parsed.command->name());
}

}  // namespace

namespace commands {

const options::Dialect& dialect() {
    static const options::Dialect d{.attached_values = true,
                                    .dash_values = true,
                                    .double_dash = true,
                                    .help_with_value = false,
                                    .help = options::Dialect::Help::Stops,
                                    .naming = options::Dialect::Naming::UsageForm,
                                    .wrap = options::Dialect::Wrap::None,
                                    .help_line = "Show this help and exit."};
    return d;
}

options::Command line(const std::string& name, const std::string& help, std::vector<options::Option> opts,
                      std::vector<options::Positional> positionals) {
    return {"ovrin " + name, help, std::move(opts), std::move(positionals), {}, !help.empty(), dialect()};
}

}  // namespace commands

// ---- public pieces ------------------------------------------------------------------

Style style_for_stdout() {
    Style st;
    st.color = base::stdout_is_terminal();
    st.unicode = base::stdout_shows_utf8();
    return st;
}

Context default_context() {
    Context ctx{&std::cout, &std::cerr, &std::cin};
    ctx.is_root = base::has_admin_rights();
    // Copies the factory as it is now: set_account_link_factory() has to be called before this,
    // because a later call does not change a context already made.
    ctx.account = account_link_factory();
    ctx.style = style_for_stdout();
    // A function and not a stored number, so each call reads the clock again; the result keeps its
    // fraction of a second.
    ctx.now = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    ctx.host = base::host_name();
    ctx.arch = base::machine_architecture();
    if (auto columns = base::stdout_columns()) ctx.columns = *columns;
    return ctx;
}

int run_setup(const std::vector<std::string>& args) { return setup_cli::run(args); }

int run(const std::vector<std::string>& args, Context& ctx) { return run(args, ctx, default_sources()); }

// Parses in two passes: for "--config a.yaml status", the first takes --config and leaves "status"
// in global.rest, and the second reads the sub-command from there. Usage errors end in the first
// try, while errors from loading settings or running the command end in the second with status 1.
int run(const std::vector<std::string>& args, Context& ctx, const StatusSources& sources) {
    // setup keeps its own options (its -e must never meet this parser)
    if (!args.empty() && args[0] == "setup") return run_setup({args.begin() + 1, args.end()});

    const options::Command& top = command_line();
    options::Parsed global, sub;
    try {
        global = options::parse(top, args);
        if (global.help) {
            *ctx.out << options::help(top);
            return OK;
        }
        // Tested before the rest is looked at, so "--version status" prints the version and runs
        // nothing. Help was tested earlier and wins over both.
        if (global.has("version")) {
            *ctx.out << VERSION << "\n";
            return OK;
        }
        if (global.rest.empty()) {
            *ctx.out << options::help(top);
            return OK;
        }
        sub = options::parse_command(top, global.rest);
        if (sub.help) {
            *ctx.out << options::help(*sub.command);
            return OK;
        }
        // The check is optional and runs before settings are loaded, so a UsageError it throws is
        // reported like a parsing mistake, even if the config file could not be read.
        if (const auto& check = sub_command(sub).check) check(sub);
    } catch (const options::UsageError& e) {
        return options::usage_failure(top, e, *ctx.err);
    }

    const commands::SubCommand& cmd = sub_command(sub);
    std::optional<fs::path> config_path = global.value("config");
    try {
        // Commands that do not read settings get a default Settings, so a config file that fails
        // to load cannot stop them. They still receive the path given with --config.
        if (!cmd.reads_settings) return cmd.run({Settings(), sub, ctx, sources, config_path});
        Settings settings = Settings::load(config_path);
        return cmd.run({settings, sub, ctx, sources, config_path});
    } catch (const std::exception& e) {
        *ctx.err << "ERROR: " << e.what() << "\n";
        return SIN_VINCULAR;
    }
}

int main_cli(int argc, char** argv, QrCommand qr) {
    Context ctx = default_context();
    ctx.qr = std::move(qr);
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args, ctx);
}

}  // namespace ovrin::tandrel::cli
