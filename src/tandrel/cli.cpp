#include "tandrel/cli.h"

#include <langinfo.h>
#include <termios.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <iostream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/servidor_linux.h"
#include "tandrel/setup_cli.h"
#include "base/log.h"
#include "tandrel/netutil.h"
#include "tandrel/relay.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/version.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/wireguard/tunnel.h"

extern char** environ;

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;

namespace {

// ---- small text helpers ---------------------------------------------------------

size_t display_width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string pad(const std::string& s, size_t width) {
    size_t w = display_width(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::string first_chars(const std::string& s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// A member as text when it is a non-empty string (or a number), else "".
std::string text_of(const ojson& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return "";
}

bool true_member(const ojson& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const ojson& member(const ojson& obj, const char* key) {
    static const ojson empty = ojson::object();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it == obj.end() ? empty : *it;
}

bool non_empty_list(const ojson& obj, const char* key) {
    const ojson& v = member(obj, key);
    return v.is_array() && !v.empty();
}

// ---- command-line parsing ---------------------------------------------------------

struct Option {
    std::string shorts, longs;  // "-n", "--lines" (either may be empty)
    std::string metavar;        // empty: a flag
    std::string help;
    std::string dflt;
    std::string dest() const { return (longs.empty() ? shorts : longs).substr(longs.empty() ? 1 : 2); }
    std::string usage() const {
        std::string name = shorts.empty() ? longs : shorts;
        return metavar.empty() ? name : name + " " + metavar;
    }
};

using Args = std::map<std::string, std::string>;

struct Parsed {
    Args values;
    std::vector<std::string> rest;  // from the first positional on
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HelpRequested {};

// Options until the first positional (global level) or to the end (sub-command).
Parsed parse_options(const std::vector<Option>& options, const std::vector<std::string>& args, size_t from,
                     bool stop_at_positional) {
    Parsed p;
    for (const auto& o : options)
        if (!o.dflt.empty()) p.values[o.dest()] = o.dflt;
    std::vector<std::string> unknown;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") throw HelpRequested{};
        if (a.size() < 2 || a[0] != '-') {
            if (stop_at_positional) {
                p.rest.assign(args.begin() + static_cast<long>(i), args.end());
                break;
            }
            unknown.push_back(a);
            continue;
        }
        std::string name = a, inline_value;
        bool has_inline = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            inline_value = a.substr(eq + 1);
            has_inline = true;
        } else if (a[1] != '-' && a.size() > 2) {  // -n50
            name = a.substr(0, 2);
            inline_value = a.substr(2);
            has_inline = true;
        }
        auto opt = std::find_if(options.begin(), options.end(),
                                [&](const Option& o) { return name == o.shorts || name == o.longs; });
        if (opt == options.end()) {
            unknown.push_back(a);
            continue;
        }
        if (opt->metavar.empty()) {
            if (has_inline) throw UsageError("argument " + opt->usage() + ": ignored explicit argument " +
                                             base::repr(inline_value));
            p.values[opt->dest()] = "1";
        } else if (has_inline) {
            p.values[opt->dest()] = inline_value;
        } else if (i + 1 < args.size()) {
            p.values[opt->dest()] = args[++i];
        } else {
            throw UsageError("argument " + opt->usage() + ": expected one argument");
        }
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
        if (names.size() <= 20) out += "  " + pad(names, 22) + help + "\n";
        else out += "  " + names + "\n" + std::string(24, ' ') + help + "\n";
    }
    return out;
}

// ---- the server's units ---------------------------------------------------------

bool unit_ok(const std::vector<std::string>& argv) {
    try {
        return base::run(argv, std::chrono::seconds(15)).ok();
    } catch (const base::ProcessError&) {
        return false;
    }
}

// Runs a program on this terminal (output not captured) and gives its status.
int run_attached(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::cout.flush();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return 127;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + WTERMSIG(st);
}

int not_in_this_build(const std::string& what, Context& ctx);

AccountLinkFactory& account_link_factory() {
    static AccountLinkFactory factory;
    return factory;
}

// ---- sub-commands -----------------------------------------------------------------

struct Action {
    const char* description;  // in "Could not %s: %s"
    const char* done;
};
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

bool check_root(const std::string& action, Context& ctx) {
    if (ctx.is_root) return true;
    *ctx.err << "Root is required to " << action << ". Try: sudo ovrin " << action << "\n";
    return false;
}

int service_action(const std::string& action, const Settings& s, Context& ctx) {
    if (!check_systemd(s, ctx)) return SIN_SYSTEMD;
    if (!check_root(action, ctx)) return SIN_VINCULAR;
    std::vector<std::string> argv = {"systemctl", action};
    if (action == "enable") argv.push_back("--now");  // disable leaves them running
    for (const auto& u : _unidades(s)) argv.push_back(u);
    const Action& a = ACTIONS.at(action);
    std::string failure;
    try {
        base::RunResult r = base::run(argv, std::chrono::seconds(120));
        if (!r.ok()) {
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
    std::vector<std::string> argv = {"journalctl", "-n", args.at("lines")};
    for (const auto& u : _unidades(s)) {
        argv.push_back("-u");
        argv.push_back(u);
    }
    if (args.count("follow")) argv.push_back("-f");
    ctx.out->flush();
    return run_attached(argv);
}

int status(const Settings& s, const Args& args, Context& ctx, const StatusSources& sources) {
    fs::path data = s.data_dir();
    std::error_code ec;
    if (fs::exists(data, ec) && ::access(data.c_str(), R_OK | X_OK) != 0) {
        *ctx.err << "Root is required to read the status: sudo ovrin status\n";
        return SIN_VINCULAR;
    }
    double now = ctx.now();
    StatusInputs in;
    try {
        in = gather_status(s, args.count("quick") > 0, now, sources);
    } catch (const std::exception& e) {  // agent.yaml that cannot be read
        *ctx.err << "ERROR: " << e.what() << "\n";
        return SIN_VINCULAR;
    }
    Report r = render_status(in, ctx.style, ctx.host, ctx.arch, now);
    for (const auto& line : r.lines) *ctx.out << line << "\n";
    return r.code;
}

// systemctl disable --now over the server's units; its answer is not looked at.
void units_off(const Settings& s) {
    std::vector<std::string> argv = {"systemctl", "disable", "--now"};
    for (const auto& u : _unidades(s)) argv.push_back(u);
    try {
        base::run(argv, std::chrono::seconds(120));
    } catch (const base::ProcessError&) {
    }
}

std::string read_line(std::istream& in) {
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

int unlink(const Settings& s, const Args& args, Context& ctx) {
    if (!check_root("unlink", ctx)) return SIN_VINCULAR;
    auto creds = setup_cli::load_agent_credentials(s);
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
    std::optional<std::string> given;
    if (auto it = args.find("password"); it != args.end()) given = it->second;
    std::string password = read_password(args.count("password-stdin") > 0, given, ctx);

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

int not_in_this_build(const std::string& what, Context& ctx) {
    *ctx.err << "ovrin " << what << " is not available in this build.\n";
    return SIN_VINCULAR;
}

struct SubCommand {
    std::string name;
    std::string help;  // empty: not listed
    std::vector<Option> options;
};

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
    return out + "\n";
}

std::string sub_help(const SubCommand& c) {
    return sub_usage(c) + "\n" + c.help + "\n\n" + options_help(c.options);
}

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
    if (::gethostname(host, sizeof host - 1) == 0) ctx.host = host;
    struct utsname u {};
    if (::uname(&u) == 0) ctx.arch = u.machine;
    return ctx;
}

std::string _hace(const ojson& last_handshake, double now) {
    if (!last_handshake.is_number() || last_handshake.get<double>() <= 0) return "never";
    double age = now - last_handshake.get<double>();
    if (age < 180) return "now";
    if (age < 3600) return std::to_string(static_cast<long long>(age / 60)) + " min ago";
    if (age < 86400) return std::to_string(static_cast<long long>(age / 3600)) + " h ago";
    return std::to_string(static_cast<long long>(age / 86400)) + " days ago";
}

std::string status_line(const std::string& label, const std::string& value) {
    return "  " + pad(label, 14) + " " + value;
}

std::string short_name(const std::string& unit) {
    if (unit.rfind("wg-quick@", 0) == 0) return "tunnel";
    return unit.rfind("ovrin-", 0) == 0 ? unit.substr(6) : unit;
}

ojson read_fresh(const fs::path& path, double margin, double now) {
    auto text = base::read_text(path);
    if (!text) return ojson::object();
    ojson j = ojson::parse(*text, nullptr, false);
    if (!j.is_object()) return ojson::object();
    auto ts = j.find("ts");
    if (ts == j.end() || !ts->is_number() || now - ts->get<double>() > margin) return ojson::object();
    return j;
}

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
    return !base::which("systemctl").empty() && fs::is_directory(r / "run" / "systemd" / "system", ec);
}

Report render_status(const StatusInputs& in, const Style& st, const std::string& host, const std::string& arch,
                     double now) {
    Report r;
    auto& out = r.lines;
    const std::string sep = st.sep();
    out.push_back(st.bold("Ovrin Server") + "  " + st.grey(host + " (" + arch + ")"));

    if (!in.credentials) {
        out.push_back(status_line("Account", st.red("not linked")));
        out.push_back("");
        out.push_back(std::string("Link this machine with:  sudo ovrin setup -e ") + EXAMPLE_EMAIL);
        r.code = SIN_VINCULAR;
        return r;
    }
    const ojson& creds = *in.credentials;
    std::string email = text_of(creds, "email");
    std::string vpn_name = text_of(creds, "vpn_name");
    out.push_back(status_line("Account", (email.empty() ? "?" : email) + sep + "server \"" +
                                             (vpn_name.empty() ? "Ovrin" : vpn_name) + "\""));

    const ojson& relay = member(in.agent, "relay");
    bool relayed = in.relay_up || text_of(relay, "mode") == "relay";
    bool upnp_current = !in.upnp.empty();
    bool upnp_router = true_member(in.upnp, "router");
    bool upnp_opened = non_empty_list(in.upnp, "opened");

    // Services
    bool running = in.systemd && !in.units.empty();
    bool notify_active = false;
    if (!in.systemd) {
        out.push_back(status_line("Services", st.grey("systemd not available")));
    } else {
        std::vector<std::string> parts;
        bool all_enabled = true;
        for (const auto& u : in.units) {
            running = running && u.active;
            all_enabled = all_enabled && u.enabled;
            if (u.name == "ovrin-notify") notify_active = u.active;
            if (u.name == "ovrin-upnp") {
                std::string word;
                if (!u.active) word = st.red("stopped");
                else if (relayed) word = st.grey("not used (relay)");
                else if (!upnp_current) word = st.grey("starting");
                else if (!upnp_router) word = st.amber("no UPnP router");
                else if (upnp_opened) word = st.green("port open");
                else word = st.amber("port not open");
                parts.push_back("upnp " + word);
            } else {
                parts.push_back(short_name(u.name) + " " + (u.active ? st.green("active") : st.red("stopped")));
            }
        }
        parts.push_back(std::string("start at boot: ") + (all_enabled ? "yes" : "no"));
        out.push_back(status_line("Services", base::join(parts, sep)));
    }

    bool serving = in.server_up && running;
    out.push_back(status_line("Server", serving ? st.green("running") : st.red("stopped")));

    // Ovrin (the link with the service)
    std::string link_word;
    if (in.agent.empty()) {
        link_word = notify_active ? st.grey("no data yet (the agent just started)")
                                  : st.red("not connected (the agent is stopped)");
    } else {
        bool sc = true_member(in.agent, "status_connected"), cc = true_member(in.agent, "commands_connected");
        if (sc && cc) link_word = st.green("connected") + " (status and commands)";
        else if (sc || cc)
            link_word = st.amber("partial") + " (status: " + (sc ? "yes" : "no") + ", commands: " + (cc ? "yes" : "no") +
                        ")";
        else link_word = st.red("not connected");
    }
    out.push_back(status_line("Ovrin", link_word));

    // Network
    std::string net = text_of(in.link, "label");
    if (net.empty()) net = text_of(in.link, "interface");
    if (net.empty()) net = "?";
    const ojson& speed = member(in.link, "speed_mbps");
    if (speed.is_number()) net += " " + std::to_string(static_cast<long long>(std::llround(speed.get<double>()))) + " Mbps";
    out.push_back(status_line("Network", net));

    // Port
    std::string port;
    if (relayed) {
        std::string endpoint = text_of(relay, "client_endpoint");
        if (endpoint.empty()) endpoint = text_of(creds, "relay_endpoint");
        std::string ep_host = endpoint, number;
        if (auto colon = endpoint.rfind(':'); colon != std::string::npos) {
            ep_host = endpoint.substr(0, colon);
            number = endpoint.substr(colon + 1);
        }
        std::string port_text = number.empty() ? "relay port" : "UDP " + number;
        std::string relay_state = text_of(relay, "status");
        if (!in.server_up) port = port_text + sep + st.grey("reserved on the relay");
        else if (relay_state == "online" || relay_state == "up")
            port = port_text + sep + st.green("through the Ovrin relay") + (ep_host.empty() ? "" : " (" + ep_host + ")");
        else port = port_text + sep + st.amber("connecting to the relay...");
    } else {
        std::string vpn_port = text_of(creds, "vpn_port");
        std::string port_text = "UDP " + (vpn_port.empty() ? std::string("51820") : vpn_port);
        std::string state;
        if (text_of(member(in.agent, "upnp"), "classification") == "public_ip_on_host")
            state = st.green("reachable (public IP on this machine)");
        else if (!upnp_current) state = st.grey("no data from the port service");
        else if (!upnp_router) state = st.red("no UPnP on the router");
        else if (upnp_opened) state = st.green("open on the router");
        else {
            const ojson& errors = member(in.upnp, "errors");
            if (errors.is_array() && !errors.empty() && errors[0].is_string())
                state = st.amber("error: " + first_chars(errors[0].get<std::string>(), 50));
            else state = st.amber("closed on the router");
        }
        port = port_text + sep + state;
    }
    out.push_back(status_line("Port", port));

    out.push_back(status_line("Public IP", in.public_ip.value_or("-") + sep + "local " + in.local_ip.value_or("-")));

    // Clients
    std::vector<const ojson*> clients;
    for (const auto& c : in.clients)
        if (c.is_object()) clients.push_back(&c);
    size_t connected = std::count_if(clients.begin(), clients.end(),
                                     [](const ojson* c) { return true_member(*c, "connected"); });
    out.push_back(status_line("Clients", std::to_string(connected) + " of " + std::to_string(clients.size()) +
                                             " connected"));
    std::stable_sort(clients.begin(), clients.end(), [](const ojson* a, const ojson* b) {
        bool ca = true_member(*a, "connected"), cb = true_member(*b, "connected");
        if (ca != cb) return ca;
        return text_of(*a, "Name") < text_of(*b, "Name");
    });
    size_t widest = 0;
    for (const ojson* c : clients) widest = std::max(widest, display_width(text_of(*c, "Name")));
    for (const ojson* c : clients) {
        std::string vip = text_of(*c, "Virtual IP");
        out.push_back("      " + pad(text_of(*c, "Name"), widest) + "  " +
                      (true_member(*c, "connected") ? st.green(pad("connected", 12)) : st.grey(pad("disconnected", 12))) +
                      "  " + pad(vip.empty() ? "-" : vip, 15) + " " + _hace(member(*c, "Last Handshake"), now));
    }
    if (clients.empty()) out.push_back("      No clients yet: create them on Ovrin or in the mobile app.");

    if (!serving) {
        out.push_back("");
        out.push_back("The server is not serving. Start it with:  sudo ovrin start");
        r.code = PARADO;
    }
    return r;
}

StatusSources default_sources() {
    StatusSources s;
    s.interface_up = [](const std::string& iface) { return wireguard::tunnel::is_up(iface); };
    s.clients = [](const Settings& settings) { return wireguard::get_backend(settings)->connected_clients(); };
    s.link = [](const Settings&) { return ojson::object(); };
    s.public_ip = [](const Settings& settings, double timeout) { return netutil::get_public_ip(settings, timeout); };
    s.local_ip = [](const Settings& settings) { return netutil::get_local_ip(settings); };
    return s;
}

StatusInputs gather_status(const Settings& settings, bool quick, double now, const StatusSources& src) {
    StatusInputs in;
    in.credentials = setup_cli::load_agent_credentials(settings);
    if (!in.credentials) return in;
    in.agent = read_fresh(settings.data_dir() / "estado.json", FRESCO_AGENTE, now);
    in.upnp = read_fresh(settings.upnp_conf().parent_path() / "upnp_estado.json", FRESCO_UPNP, now);
    in.server_up = src.interface_up(settings.wg_interface());
    in.relay_up = src.interface_up("wg-relay");
    in.systemd = systemd_in_charge(settings);
    if (in.systemd) {
        for (const auto& u : _unidades(settings))
            in.units.push_back({u, unit_ok({"systemctl", "is-active", "--quiet", u}),
                                unit_ok({"systemctl", "is-enabled", "--quiet", u})});
    }
    const ojson& link = member(in.agent, "link");
    if (link.is_object() && !link.empty()) in.link = link;
    else {
        try {
            in.link = src.link(settings);
        } catch (const std::exception&) {
            in.link = ojson::object();
        }
    }
    std::string pub = text_of(in.agent, "public_ip");
    if (!pub.empty()) in.public_ip = pub;
    else if (!quick) in.public_ip = src.public_ip(settings, 4.0);
    std::string local = text_of(in.agent, "local_ip");
    if (!local.empty()) in.local_ip = local;
    else in.local_ip = src.local_ip(settings);
    try {
        ojson clients = src.clients(settings);
        in.clients = clients.is_array() ? clients : ojson::array();
    } catch (const std::exception&) {
        in.clients = ojson::array();
    }
    return in;
}

void set_account_link_factory(AccountLinkFactory factory) { account_link_factory() = std::move(factory); }

std::string read_password(bool from_stdin, const std::optional<std::string>& given, Context& ctx) {
    if (from_stdin) return read_line(*ctx.in);
    if (given) return *given;
    if (const char* env = std::getenv("OVRIN_PASSWORD"); env && *env) return env;
    *ctx.err << "Ovrin password: " << std::flush;
    // no echo while typing on a terminal
    bool terminal = ctx.in == &std::cin && ::isatty(STDIN_FILENO) == 1;
    termios old {};
    if (terminal && ::tcgetattr(STDIN_FILENO, &old) == 0) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    } else {
        terminal = false;
    }
    std::string pw = read_line(*ctx.in);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        *ctx.err << "\n";
    }
    return pw;
}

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

bool carpeta_borrable(const fs::path& dir) {
    if (base::lower(dir.filename().string()) != "ovrin") return false;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return false;
    return std::distance(resolved.begin(), resolved.end()) > 2;
}

int desinstalar(const Settings& settings, Context& ctx) {
    if (systemd_in_charge(settings)) units_off(settings);
    for (const auto& line : _soltar_puertos_router(settings)) *ctx.out << line << "\n";
    _limpiar_local(settings);
    // before the data folder goes: the marker that proves the .conf is ours lives there
    if (servidor_linux::borrar_servidor_si_es_nuestro(settings)) *ctx.out << "Ovrin WireGuard server deleted.\n";
    fs::path data = settings.data_dir();
    if (carpeta_borrable(data)) {
        std::error_code ec;
        fs::remove_all(data, ec);
    }
    *ctx.out << "Ovrin Server uninstalled: nothing is left on this machine.\n";
    return OK;
}

int run_setup(const std::vector<std::string>& args) { return setup_cli::run(args); }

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
        sub = parse_options(cmd->options, global.rest, 1, false);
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
    if (cmd->name == "setup") {
        std::vector<std::string> setup_args;
        if (config_path) setup_args = {"--config", config_path->string()};
        return run_setup(setup_args);
    }
    try {
        Settings settings = Settings::load(config_path);
        if (ACTIONS.count(cmd->name)) return service_action(cmd->name, settings, ctx);
        if (cmd->name == "logs") return logs(settings, sub.values, ctx);
        if (cmd->name == "status") return status(settings, sub.values, ctx, sources);
        if (cmd->name == "desinstalar") return desinstalar(settings, ctx);
        if (cmd->name == "unlink") return unlink(settings, sub.values, ctx);
        return not_in_this_build(cmd->name, ctx);
    } catch (const std::exception& e) {
        *ctx.err << "ERROR: " << e.what() << "\n";
        return SIN_VINCULAR;
    }
}

int main_cli(int argc, char** argv) {
    Context ctx = default_context();
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args, ctx);
}

}  // namespace ovrin::tandrel::cli
