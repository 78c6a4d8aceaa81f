// `ovrin`: the command table, its parser and help texts, and the service actions.
#include "tandrel/cli.h"
#include "tandrel/cli_internal.h"

#include <langinfo.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <iostream>
#include <map>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/servidor_linux.h"
#include "tandrel/setup_cli.h"
#include "tandrel/version.h"

// Handed to posix_spawnp() in run_attached(), so that the child inherits this process's
// environment.
extern char** environ;

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;

namespace detail {

// Counts the bytes that do not continue a UTF-8 sequence (continuation bytes look like 10xxxxxx),
// which gives code points: "año" has 4 bytes and counts 3. Double-width and combining characters
// still count as one each.
size_t display_width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Text that is already wide enough comes back uncut. The test also keeps width - w from wrapping
// below zero, since both are unsigned.
std::string pad(const std::string& s, size_t width) {
    size_t w = display_width(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

// The result refers either into obj or to one shared empty object, so obj must outlive it; a
// temporary passed as obj would leave it dangling. A member that is present comes back whatever
// its type, so callers still check that.
const ojson& member(const ojson& obj, const char* key) {
    static const ojson empty = ojson::object();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it == obj.end() ? empty : *it;
}

// A missing member arrives as the empty object, which is no array, and so gives false.
bool non_empty_list(const ojson& obj, const char* key) {
    const ojson& v = member(obj, key);
    return v.is_array() && !v.empty();
}

bool check_root(const std::string& action, Context& ctx) {
    if (ctx.is_root) return true;
    *ctx.err << "Root is required to " << action << ". Try: sudo ovrin " << action << "\n";
    return false;
}

// systemctl disable --now over the server's units; its answer is not looked at.
void units_off(const Settings& s) {
    std::vector<std::string> argv = {"systemctl", "disable", "--now"};
    for (const auto& u : _unidades(s)) argv.push_back(u);
    // ProcessError is swallowed so that the caller can carry on with its own work; other
    // exceptions still pass through.
    try {
        base::run(argv, std::chrono::seconds(120));
    } catch (const base::ProcessError&) {
    }
}

// getline() already drops the '\n'; the loop removes the '\r' of a CRLF ending. End of input gives
// "", the same as a blank line, so a caller cannot tell the two apart from the result.
std::string read_line(std::istream& in) {
    std::string line;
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

// ---- command-line parsing ---------------------------------------------------------

struct Option {
    std::string shorts, longs;  // "-n", "--lines" (either may be empty)
    std::string metavar;        // empty: a flag
    std::string help;
    std::string dflt;
    // The key under which parse_options() stores the value: the long name without its dashes, else
    // the short one. "--lines" gives "lines", a lone "-n" would give "n". Code that reads Args
    // depends on these names.
    std::string dest() const { return (longs.empty() ? shorts : longs).substr(longs.empty() ? 1 : 2); }
    // The short name is preferred here, the opposite of dest(): the lines option reads "-n LINES".
    std::string usage() const {
        std::string name = shorts.empty() ? longs : shorts;
        return metavar.empty() ? name : name + " " + metavar;
    }
};

// values holds an entry for each option given or defaulted. A flag is therefore tested by whether
// its key is there, not by its value.
struct Parsed {
    Args values;
    std::vector<std::string> rest;  // from the first positional on
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by parse_options() to leave the parser at once. It does not derive from std::exception,
// so run() needs its own catch for it.
struct HelpRequested {};

struct Positional {
    std::string name;  // also its key in Args
    std::string help;
};

// Options until the first positional (global level) or to the end (sub-command,
// which takes `positionals` in order; after "--" every argument is one).
Parsed parse_options(const std::vector<Option>& options, const std::vector<std::string>& args, size_t from,
                     bool stop_at_positional, const std::vector<Positional>& positionals = {}) {
    Parsed p;
    // Defaults go in first so that given options overwrite them. An option without a default stays
    // absent until it is given.
    for (const auto& o : options)
        if (!o.dflt.empty()) p.values[o.dest()] = o.dflt;
    // Collected instead of thrown at once, so that one message can name all the unknown arguments.
    std::vector<std::string> unknown;
    size_t taken = 0;
    bool only_positionals = false;
    // Fills the declared names in order; surplus arguments are reported as unrecognized.
    auto positional = [&](const std::string& a) {
        if (taken < positionals.size()) p.values[positionals[taken++].name] = a;
        else unknown.push_back(a);
    };
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (only_positionals) {
            positional(a);
            continue;
        }
        // Help wins over errors not yet thrown, such as unknown arguments seen earlier or missing
        // positionals. A "-h" taken as the value of the option before it does not get here.
        if (a == "-h" || a == "--help") throw HelpRequested{};
        if (a == "--" && !stop_at_positional) {
            only_positionals = true;
            continue;
        }
        // An empty argument and a lone "-" count as positionals. The size test comes first and
        // keeps a[0] and the later a[1] within the text.
        if (a.size() < 2 || a[0] != '-') {
            if (stop_at_positional) {
                // rest keeps the sub-command's name as its first element. Everything behind it is
                // left for the second parse, so global options must come before the name.
                p.rest.assign(args.begin() + static_cast<long>(i), args.end());
                break;
            }
            positional(a);
            continue;
        }
        std::string name = a, inline_value;
        bool has_inline = false;
        // "--lines=50" splits into "--lines" and "50". "--png=" still counts as having a value, an
        // empty one, so the next argument is not taken for it.
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            inline_value = a.substr(eq + 1);
            has_inline = true;
        } else if (a[1] != '-' && a.size() > 2) {  // -n50
            // Short flags cannot be bundled: "-yp" is read as "-y" with the value "p", which the
            // flag branch below refuses.
            name = a.substr(0, 2);
            inline_value = a.substr(2);
            has_inline = true;
        }
        // Names must match in full, with no abbreviations. The empty shorts or longs of an option
        // cannot match, since name has at least two characters here.
        auto opt = std::find_if(options.begin(), options.end(),
                                [&](const Option& o) { return name == o.shorts || name == o.longs; });
        if (opt == options.end()) {
            unknown.push_back(a);
            continue;
        }
        if (opt->metavar.empty()) {
            if (has_inline) throw UsageError("argument " + opt->usage() + ": ignored explicit argument " +
                                             base::repr(inline_value));
            // The text is a mere marker; readers only look for the key.
            p.values[opt->dest()] = "1";
        } else if (has_inline) {
            p.values[opt->dest()] = inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: in "logs -n -f" the value of
            // lines is "-f", which run() then refuses as a number.
            p.values[opt->dest()] = args[++i];
        } else {
            throw UsageError("argument " + opt->usage() + ": expected one argument");
        }
    }
    // Checked before the unknown arguments, so with both kinds of mistake the missing names are
    // the ones reported.
    if (taken < positionals.size()) {
        std::vector<std::string> missing;
        for (size_t k = taken; k < positionals.size(); ++k) missing.push_back(positionals[k].name);
        throw UsageError("the following arguments are required: " + base::join(missing, ", "));
    }
    if (!unknown.empty()) throw UsageError("unrecognized arguments: " + base::join(unknown, " "));
    return p;
}

std::string options_help(const std::vector<Option>& options) {
    std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", "Show this help and exit."}};
    for (const auto& o : options) {
        std::vector<std::string> names;
        for (const auto& n : {o.shorts, o.longs})
            if (!n.empty()) names.push_back(o.metavar.empty() ? n : n + " " + o.metavar);
        std::string help = o.help;
        if (!o.dflt.empty()) help += " (default: " + o.dflt + ")";
        rows.emplace_back(base::join(names, ", "), help);
    }
    std::string out = "options:\n";
    for (const auto& [names, help] : rows) {
        // Help texts start at column 24: two spaces and a field of 22. "-n, --lines LINES" has 17
        // characters and fits; "-p, --password PASSWORD" has 23, so its help goes on the next
        // line.
        if (names.size() <= 20) out += "  " + pad(names, 22) + help + "\n";
        else out += "  " + names + "\n" + std::string(24, ' ') + help + "\n";
    }
    return out;
}

// ---- the server's units ---------------------------------------------------------

// Runs a program on this terminal (output not captured) and gives its status.
int run_attached(const std::vector<std::string>& argv) {
    // The pointers borrow from argv, which must stay unchanged until the spawn. argv must not be
    // empty, as cargv[0] names the program, and the list has to end in a null pointer.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Text still in our buffer would otherwise appear after the child's output.
    std::cout.flush();
    pid_t pid = 0;
    // 127 is what a shell reports for a command it cannot find.
    if (::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return 127;
    int st = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means waiting again.
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // The shell's convention for a child ended by a signal: SIGINT (2) gives 130.
    return 128 + WTERMSIG(st);
}

// ---- sub-commands -----------------------------------------------------------------

struct Action {
    const char* description;  // in "Could not %s: %s"
    const char* done;
};
// Each key is at once the sub-command's name and the verb given to systemctl. run() sends every
// name found here to service_action(), so a new action needs an entry here and a row in
// sub_commands().
const std::map<std::string, Action> ACTIONS = {
    {"start", {"start the server", "Server started."}},
    {"stop", {"stop the server", "Server stopped."}},
    {"restart", {"restart the server", "Server restarted."}},
    {"enable", {"enable start at boot", "The server will start at boot, and it is running now."}},
    {"disable", {"disable start at boot", "The server will no longer start at boot."}},
};

bool check_systemd(const Settings& s, Context& ctx) {
    if (systemd_in_charge(s)) return true;
    *ctx.err << "systemd is not in charge here (container, WSL or another init).\n"
             << "Start the agent by hand:  notify &  and  upnp &\n";
    return false;
}

// systemd is checked before root, so on a machine without it the user is not first sent to sudo.
// All units go into a single systemctl call, and one failure text covers them together.
int service_action(const std::string& action, const Settings& s, Context& ctx) {
    if (!check_systemd(s, ctx)) return SIN_SYSTEMD;
    if (!check_root(action, ctx)) return SIN_VINCULAR;
    std::vector<std::string> argv = {"systemctl", action};
    if (action == "enable") argv.push_back("--now");  // disable leaves them running
    for (const auto& u : _unidades(s)) argv.push_back(u);
    const Action& a = ACTIONS.at(action);
    // Empty means success from here on, so each failing path has to put some text in it.
    std::string failure;
    try {
        base::RunResult r = base::run(argv, std::chrono::seconds(120));
        if (!r.ok()) {
            // The reason is taken from stderr, then stdout, and last from the exit status, so a
            // silent failure with code 5 still reads "exit status 5".
            failure = base::trim(r.err);
            if (failure.empty()) failure = base::trim(r.out);
            if (failure.empty()) failure = "exit status " + std::to_string(r.code);
        }
    } catch (const base::ProcessError& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        *ctx.err << "Could not " << a.description << ": " << failure << "\n";
        return SIN_VINCULAR;
    }
    *ctx.out << a.done << "\n";
    return OK;
}

int logs(const Settings& s, const Args& args, Context& ctx) {
    if (base::which("journalctl").empty()) {
        *ctx.err << "journalctl is not available on this machine.\n";
        return SIN_SYSTEMD;
    }
    // at() relies on the default of 50 in the option table, which guarantees the key; run() has
    // already checked that the value is a whole number. It is passed on as typed.
    std::vector<std::string> argv = {"journalctl", "-n", args.at("lines")};
    for (const auto& u : _unidades(s)) {
        argv.push_back("-u");
        argv.push_back(u);
    }
    if (args.count("follow")) argv.push_back("-f");
    // ctx.out need not be std::cout, the only stream run_attached() flushes itself.
    ctx.out->flush();
    return run_attached(argv);
}

struct SubCommand {
    std::string name;
    std::string help;  // empty: not listed
    std::vector<Option> options;
    std::vector<Positional> positionals = {};
};

// A static table, so the iterator that run() keeps into it stays valid and begin() and end()
// belong to the same vector.
const std::vector<SubCommand>& sub_commands() {
    static const std::vector<SubCommand> table = {
        {"setup", "Link this machine to your Ovrin account.", {}},
        {"start", "Start the server (tunnel and agent).", {}},
        {"stop", "Stop it.", {}},
        {"restart", "Restart it.", {}},
        {"enable", "Start the server at boot (and start it now).", {}},
        {"disable", "Do not start it at boot.", {}},
        {"status", "How everything is, like the app window.",
         {{"", "--quick", "", "Skip the public IP lookup (no network access).", ""}}},
        {"logs", "The agent log.",
         {{"-f", "--follow", "", "Follow live.", ""}, {"-n", "--lines", "LINES", "How many lines.", "50"}}},
        {"qr", "A client's configuration as a QR code, for the WireGuard app.",
         {{"", "--png", "FILE", "Write the code to a PNG image instead (readable by its owner only).", ""}},
         {{"NAME", "The client's name."}}},
        {"unlink", "Unlink this machine and leave it clean.",
         {{"-y", "--yes", "", "Do not ask for confirmation.", ""},
          {"-p", "--password", "PASSWORD", "Password (not recommended: it stays in the shell history).", ""},
          {"", "--password-stdin", "", "Read the password from standard input.", ""}}},
        {"desinstalar", "", {}},
    };
    return table;
}

const std::vector<Option> GLOBAL_OPTIONS = {
    {"", "--version", "", "Print the version and exit.", ""},
    {"", "--config", "CONFIG", "Path to config.yaml.", ""},
};

// Gives "{setup,start,...}" for the usage line; run() cuts off the braces for its "choose from"
// list. Commands without a help text are left out but can still be run.
std::string listed_names() {
    std::vector<std::string> names;
    for (const auto& c : sub_commands())
        if (!c.help.empty()) names.push_back(c.name);
    return "{" + base::join(names, ",") + "}";
}

std::string main_usage() { return "usage: ovrin [-h] [--version] [--config CONFIG] " + listed_names() + " ...\n"; }

std::string main_help() {
    std::string out = main_usage() + "\nThis machine's Ovrin server, from the command line.\n\ncommands:\n";
    for (const auto& c : sub_commands())
        if (!c.help.empty()) out += "  " + pad(c.name, 12) + c.help + "\n";
    return out + "\n" + options_help(GLOBAL_OPTIONS);
}

std::string sub_usage(const SubCommand& c) {
    std::string out = "usage: ovrin " + c.name + " [-h]";
    for (const auto& o : c.options) out += " [" + o.usage() + "]";
    for (const auto& p : c.positionals) out += " " + p.name;
    return out + "\n";
}

std::string sub_help(const SubCommand& c) {
    std::string out = sub_usage(c) + "\n" + c.help + "\n\n";
    if (!c.positionals.empty()) {
        out += "positional arguments:\n";
        for (const auto& p : c.positionals) out += "  " + pad(p.name, 22) + p.help + "\n";
        out += "\n";
    }
    return out + options_help(c.options);
}

// Only the form is checked, nothing is converted, so no length can overflow. " +5 " and "-5" pass;
// "", "-" and "5.0" do not.
bool valid_whole_number(const std::string& s) {
    std::string t = base::trim(s);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t = t.substr(1);
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---- public pieces ------------------------------------------------------------------

Style style_for_stdout() {
    Style st;
    st.color = ::isatty(STDOUT_FILENO) == 1;
    // Without this call the program stays in the "C" locale and nl_langinfo() would not report the
    // user's encoding. Only LC_CTYPE is set, so number formatting is unaffected.
    std::setlocale(LC_CTYPE, "");
    std::string codeset = base::lower(nl_langinfo(CODESET));
    st.unicode = codeset == "utf-8" || codeset == "utf8";
    return st;
}

Context default_context() {
    Context ctx{&std::cout, &std::cerr, &std::cin};
    ctx.is_root = ::geteuid() == 0;
    ctx.account = account_link_factory();
    ctx.style = style_for_stdout();
    ctx.now = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    char host[256] = {0};
    // One byte is held back so that the zero-filled buffer stays terminated even when the name is
    // cut short.
    if (::gethostname(host, sizeof host - 1) == 0) ctx.host = host;
    struct utsname u {};
    if (::uname(&u) == 0) ctx.arch = u.machine;
    struct winsize ws {};
    // When output is a pipe or a file there is no width to ask for, and columns keeps its initial
    // value.
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) ctx.columns = ws.ws_col;
    return ctx;
}

// The tunnel unit comes first, and only when its configuration file exists. The UNITS entries
// follow unconditionally. Both systemctl and journalctl are given this list.
std::vector<std::string> _unidades(const Settings& settings) {
    std::vector<std::string> units;
    auto tunnel = servidor_linux::unidad_tunel(settings);
    std::error_code ec;
    if (tunnel && fs::exists(settings.server_conf(), ec)) units.push_back(*tunnel);
    units.insert(units.end(), UNITS.begin(), UNITS.end());
    return units;
}

bool systemd_in_charge(const Settings& settings) {
    ojson root = settings.get({"system", "root"}, "/");
    fs::path r = root.is_string() ? fs::path(root.get<std::string>()) : fs::path("/");
    std::error_code ec;
    // The directory exists only where systemd runs as init, so an installed systemctl alone is not
    // enough. It is looked up below the system / root setting, and a filesystem error counts as
    // absent.
    return !base::which("systemctl").empty() && fs::is_directory(r / "run" / "systemd" / "system", ec);
}

int run_setup(const std::vector<std::string>& args) { return setup_cli::run(args); }

// Works in two passes: global options up to the sub-command's name, then that command's own
// arguments. Help, version and usage errors are settled before the settings are loaded, so they
// work even with a broken config.yaml. Usage errors return 2; an exception from loading or from a
// command is printed and returns SIN_VINCULAR.
int run(const std::vector<std::string>& args, Context& ctx, const StatusSources& sources) {
    // setup keeps its own options (its -e must never meet this parser)
    if (!args.empty() && args[0] == "setup") return run_setup({args.begin() + 1, args.end()});

    Parsed global;
    try {
        global = parse_options(GLOBAL_OPTIONS, args, 0, true);
    } catch (const HelpRequested&) {
        *ctx.out << main_help();
        return OK;
    } catch (const UsageError& e) {
        *ctx.err << main_usage() << "ovrin: error: " << e.what() << "\n";
        return 2;
    }
    if (global.values.count("version")) {
        *ctx.out << VERSION << "\n";
        return OK;
    }
    if (global.rest.empty()) {
        *ctx.out << main_help();
        return OK;
    }
    const std::string& name = global.rest[0];
    auto cmd = std::find_if(sub_commands().begin(), sub_commands().end(),
                            [&](const SubCommand& c) { return c.name == name; });
    if (cmd == sub_commands().end()) {
        *ctx.err << main_usage() << "ovrin: error: argument command: invalid choice: " << base::repr(name)
                 << " (choose from " << listed_names().substr(1, listed_names().size() - 2) << ")\n";
        return 2;
    }
    Parsed sub;
    try {
        // Starts at 1 because rest[0] is the command's name.
        sub = parse_options(cmd->options, global.rest, 1, false, cmd->positionals);
        // Checked inside the try so that a bad number gets the same usage text and status 2 as
        // other mistakes.
        if (cmd->name == "logs" && !valid_whole_number(sub.values["lines"]))
            throw UsageError("argument -n/--lines: invalid int value: " + base::repr(sub.values["lines"]));
    } catch (const HelpRequested&) {
        *ctx.out << sub_help(*cmd);
        return OK;
    } catch (const UsageError& e) {
        *ctx.err << sub_usage(*cmd) << "ovrin " << cmd->name << ": error: " << e.what() << "\n";
        return 2;
    }

    std::optional<fs::path> config_path;
    if (global.values.count("config")) config_path = global.values["config"];
    // Reached when global options precede the name, as in "--config FILE setup". The table gives
    // setup no options, so anything after the name has already been refused above, and only the
    // path needs passing on.
    if (cmd->name == "setup") {
        std::vector<std::string> setup_args;
        if (config_path) setup_args = {"--config", config_path->string()};
        return run_setup(setup_args);
    }
    try {
        Settings settings = Settings::load(config_path);
        if (ACTIONS.count(cmd->name)) return service_action(cmd->name, settings, ctx);
        if (cmd->name == "logs") return logs(settings, sub.values, ctx);
        if (cmd->name == "status") return status_command(settings, sub.values, ctx, sources);
        if (cmd->name == "desinstalar") return desinstalar(settings, ctx);
        if (cmd->name == "unlink") return unlink_command(settings, sub.values, ctx);
        // Without a handler in ctx.qr the command falls through to the "not available" answer
        // below.
        if (cmd->name == "qr" && ctx.qr) {
            // NAME is a required positional, so the parser has already made sure that it is there.
            QrRequest request{sub.values["NAME"], std::nullopt};
            if (sub.values.count("png")) request.png = base::utf8_path(sub.values["png"]);
            return ctx.qr(settings, request, ctx);
        }
        return not_in_this_build(cmd->name, ctx);
    } catch (const std::exception& e) {
        *ctx.err << "ERROR: " << e.what() << "\n";
        return SIN_VINCULAR;
    }
}

// The QR handler comes from the caller and may be empty. argv[0] is dropped, so args begins with
// the first real argument.
int main_cli(int argc, char** argv, QrCommand qr) {
    Context ctx = default_context();
    ctx.qr = std::move(qr);
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args, ctx);
}

}  // namespace ovrin::tandrel::cli
