// The `ovrin-setup` command line: options, help, and the linking steps in order.
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/netutil.h"
#include "tandrel/pivpn_unit.h"
#include "tandrel/servidor_linux.h"
#include "tandrel/setup_cli.h"
#include "tandrel/version.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/websocket/ovrin_manager.h"
#include "tandrel/wireguard/conf.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::setup_cli {

namespace {

constexpr const char* PROG = "ovrin-setup";
constexpr const char* DESCRIPTION = "Link this machine as your account's Ovrin server.";

// An unset optional means the option was not given, which run() tells apart from a value. The port
// stays text until whole_number() converts it, so the error can quote exactly what was typed.
struct Options {
    std::optional<std::string> email, password, config, backend_url;
    std::string port = std::to_string(DEFAULT_PORT);
    bool password_stdin = false, replace = false, yes = false, no_relay = false, no_verify_ssl = false,
         version = false, help = false;
};

// One row per option. Exactly one of value, flag and text must point to a member: parse() tests
// flag, then value, and uses text without a further check.
struct OptionSpec {
    std::vector<std::string> names;  // as shown in the help, e.g. {"--yes", "-y"}
    std::string metavar;             // empty for flags
    std::string help;                // empty: no help line
    std::optional<std::string> Options::*value = nullptr;
    bool Options::*flag = nullptr;
    std::string Options::*text = nullptr;
    // Only printed by the help. The value really used comes from the initializers in Options and
    // from run(), so both have to change together.
    std::string shown_default;
};

const std::vector<OptionSpec>& option_table() {
    // Row order is the order in the usage line and the help. The first name of a row is the one
    // usage() shows, hence --yes before -y. -h is not here: parse(), usage() and help_text() each
    // handle it themselves.
    static const std::vector<OptionSpec> table = {
        {{"-e", "--email"}, "EMAIL", "Your Ovrin account email.", &Options::email, nullptr, nullptr, "None"},
        {{"-p", "--password"},
         "PASSWORD",
         "Password. Not recommended: it stays in the shell history and anyone can see it with `ps`. Prefer "
         "--password-stdin or OVRIN_PASSWORD.",
         &Options::password, nullptr, nullptr, "None"},
        {{"--password-stdin"}, "", "Read the password from standard input, for scripts.", nullptr,
         &Options::password_stdin, nullptr, "False"},
        {{"--port"}, "PORT", "UDP port of the WireGuard server.", nullptr, nullptr, &Options::port,
         std::to_string(DEFAULT_PORT)},
        {{"--replace"}, "", "Move the server here from another machine without asking.", nullptr, &Options::replace,
         nullptr, "False"},
        {{"--yes", "-y"}, "", "Do not ask for confirmation.", nullptr, &Options::yes, nullptr, "False"},
        {{"--no-relay"}, "", "Do not check the network or enable relay mode.", nullptr, &Options::no_relay, nullptr,
         "False"},
        {{"--config"}, "CONFIG", "Path to config.yaml.", &Options::config, nullptr, nullptr,
         config::default_config_path().string()},
        {{"--backend-url"}, "BACKEND_URL", "Backend host (Ovrin).", &Options::backend_url, nullptr, nullptr, "None"},
        {{"--no-verify-ssl"}, "", "", nullptr, &Options::no_verify_ssl, nullptr, ""},
        {{"--version"}, "", "", nullptr, &Options::version, nullptr, ""},
    };
    return table;
}

std::size_t text_width() {
    if (const char* c = std::getenv("COLUMNS"))
        if (auto n = base::whole_number<int>(c); n && *n > 2) return static_cast<std::size_t>(*n - 2);
    return 78;
}

// Greedy word wrap of `text` into lines of at most `width`.
Lines wrap(const std::string& text, std::size_t width) {
    // Words are split at any white space, so runs of blanks and line breaks in the text collapse.
    // Empty text gives no lines at all, which entry() in help_text() tests for.
    Lines lines;
    std::string line;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        // The 1 is the blank before the word. A word longer than the width still gets a line of
        // its own, uncut, because an empty line takes anything.
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Breaks only between bracketed parts, so an option and its metavar stay together. Continuation
// lines are indented by the length of "usage: ovrin-setup ", 19 columns, to line up under the
// first part.
std::string usage() {
    std::string head = std::string("usage: ") + PROG + " ";
    std::vector<std::string> parts = {"[-h]"};
    for (const auto& o : option_table())
        parts.push_back("[" + o.names[0] + (o.metavar.empty() ? "" : " " + o.metavar) + "]");
    std::size_t width = text_width();
    std::string out = head;
    std::size_t col = head.size();
    bool first = true;
    for (const auto& p : parts) {
        // `first` means nothing stands on this line yet: the part then goes in without a blank and
        // without a width test, so an overlong part cannot cause an endless run of breaks.
        if (!first && col + 1 + p.size() > width) {
            out += "\n" + std::string(head.size(), ' ');
            col = head.size();
            first = true;
        }
        out += (first ? "" : " ") + p;
        col += (first ? 0 : 1) + p.size();
        first = false;
    }
    return out + "\n";
}

std::string help_text() {
    constexpr std::size_t COLUMN = 24;
    std::size_t width = text_width();
    std::string h = usage() + "\n" + DESCRIPTION + "\n\noptions:\n";
    auto entry = [&](const std::string& left, const std::string& text) {
        std::string l = "  " + left;
        // With the default width of 78 the text gets 54 columns. At a width of 34 or less it gets
        // a fixed 10, which also keeps the unsigned subtraction from wrapping around.
        Lines body = text.empty() ? Lines{} : wrap(text, width > COLUMN + 10 ? width - COLUMN : 10);
        if (body.empty()) {
            h += l + "\n";
            return;
        }
        std::size_t i = 0;
        // The text shares the line only if two blanks remain between the columns. "  --port PORT"
        // has 13 characters and is padded to 24; "  -e EMAIL, --email EMAIL" has 25, so its text
        // starts on the next line.
        if (l.size() <= COLUMN - 2) {
            h += l + std::string(COLUMN - l.size(), ' ') + body[0] + "\n";
            i = 1;
        } else {
            h += l + "\n";
        }
        for (; i < body.size(); ++i) h += std::string(COLUMN, ' ') + body[i] + "\n";
    };
    entry("-h, --help", "show this help message and exit");
    for (const auto& o : option_table()) {
        std::vector<std::string> shown;
        for (const auto& n : o.names) shown.push_back(n + (o.metavar.empty() ? "" : " " + o.metavar));
        std::string text = o.help.empty() ? "" : o.help + " (default: " + o.shown_default + ")";
        entry(base::join(shown, ", "), text);
    }
    return h;
}

// A command line that parse() cannot accept. run() prints it after the usage text and returns 2,
// unlike failures of the linking itself, which return 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes "--port 51820", "--port=51820" and "-pVALUE". A repeated option keeps its last value.
// Unknown arguments are collected and reported together at the end, while a missing or unwanted
// value throws at once.
Options parse(const std::vector<std::string>& args) {
    Options opts;
    auto find = [](const std::string& name) -> const OptionSpec* {
        for (const auto& o : option_table())
            for (const auto& n : o.names)
                if (n == name) return &o;
        return nullptr;
    };
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Only the first '=' splits, so "--password=a=b" gives "a=b". Short options take
        // everything after the letter, an '=' included; short flags therefore cannot be grouped,
        // and "-yx" is an error.
        if (auto eq = arg.find('='); base::starts_with(arg, "--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            inline_value = arg.substr(2);
            arg = arg.substr(0, 2);
        }
        const OptionSpec* spec = find(arg);
        if (!spec) {
            // The argument as typed, since `arg` may already have lost its value. Positional
            // arguments end up here too, as no table name matches them.
            unknown.push_back(args[i]);
            continue;
        }
        std::string shown = base::join(spec->names, "/");
        if (spec->flag) {
            // "--yes=no" must not switch the flag on, so any attached value is refused, even the
            // empty one of "--yes=".
            if (inline_value) throw UsageError("argument " + shown + ": ignored explicit argument " + base::repr(*inline_value));
            opts.*(spec->flag) = true;
            continue;
        }
        if (!inline_value) {
            // A next argument that starts with a dash counts as another option, not as the value;
            // a lone "-" is accepted. A password such as "-abc" must be attached:
            // "--password=-abc".
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
                throw UsageError("argument " + shown + ": expected one argument");
            inline_value = args[++i];
        }
        if (spec->value) opts.*(spec->value) = *inline_value;
        else opts.*(spec->text) = *inline_value;
    }
    // A request for help wins over unknown arguments, but not over the errors thrown inside the
    // loop.
    if (!unknown.empty() && !opts.help) throw UsageError("unrecognized arguments: " + base::join(unknown, " "));
    return opts;
}

std::optional<int> whole_number(const std::string& text) {
    std::string t = base::trim(text);
    if (t.empty()) return std::nullopt;
    return base::whole_number<int>(t);
}

// The local server's public key, when its configuration exists and can be read.
std::optional<std::string> server_public_key(const config::Settings& settings) {
    // The key is derived from the PrivateKey entry instead of being stored. Each failure, from a
    // missing file to a key that pubkey() rejects with an exception, becomes "no key", so it does
    // not stop the linking.
    try {
        fs::path conf = settings.server_conf();
        std::error_code ec;
        if (!fs::exists(conf, ec)) return std::nullopt;
        auto text = base::read_text(conf);
        if (!text) return std::nullopt;
        auto priv = wireguard::parse(*text).get("PrivateKey");
        if (!priv || priv->empty()) return std::nullopt;
        return wireguard::pubkey(*priv);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Must run before write_agent_files(): an incomplete answer then leaves the agent's files
// untouched. link() later reads the same three members as strings without testing them again.
void require_credentials(const ojson& provisioning) {
    for (const char* key : {"device_token", "email", "ws_token"}) {
        auto it = provisioning.find(key);
        if (it == provisioning.end() || !it->is_string() || it->get<std::string>().empty())
            throw SetupError(std::string("Ovrin's answer has no ") + key + ": nothing was saved.");
    }
}

std::optional<std::vector<std::string>> client_names(const ojson& provisioning) {
    auto it = provisioning.find("clients");
    if (it == provisioning.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) {
        base::logger("tandrel.setup_cli")->warn("the account's client list is not a list: left as unknown");
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& c : *it)
        if (c.is_string()) names.push_back(c.get<std::string>());
    return names;
}

void print(Io& io, const Lines& lines) {
    for (const auto& l : lines) *io.out << l << "\n";
}

// Steps from the sign-in on; failures are thrown to run().
int link(const Options& opts, int port, const config::Settings& settings, const std::string& password, Io& io,
         const ConnectionSeams& seams) {
    auto api = std::make_shared<BackendClient>(settings);
    api->login(*opts.email, password);
    *io.out << "Signed in as " << *opts.email << ".\n";

    print(io, servidor_linux::crear_servidor_si_falta(settings, port));

    auto backend = wireguard::get_backend(settings);
    std::optional<std::string> public_key = server_public_key(settings);

    ojson prov = api->provisioning(settings.device_id(), port);
    std::string state = base::string_member(prov, "state");
    if (state == "new") {
        std::string name = base::string_member(prov, "vpn_name");
        *io.out << "Server '" << (name.empty() ? "Ovrin" : name) << "' is not running on any machine yet.\n";
        if (!_confirm("Register THIS machine as your Ovrin server?", opts.yes, io)) return 1;
        prov = api->register_device(device_payload(settings, port, false, public_key));
    } else if (state == "other_device") {
        *io.out << "WARNING: the server is already installed on " << describe_device(prov.value("device", ojson()))
                << "\n";
        *io.out << "If you continue, that machine will stop serving and your "
                << relay::int_member(prov, "clients_count", 0)
                << " client(s) will need to download their configuration again.\n";
        if (!opts.replace && !_confirm("Move the server to THIS machine?", opts.yes, io)) return 1;
        prov = api->register_device(device_payload(settings, port, true, public_key));
    } else if (state != "ready") {
        throw SetupError("Unknown state: " + state);
    }

    require_credentials(prov);
    fs::path agent;
    try {
        agent = write_agent_files(settings, prov);
    } catch (const std::invalid_argument& e) {
        throw SetupError(std::string("Ovrin's answer is not usable: ") + e.what() + ": nothing was saved.");
    }
    *io.out << "Agent credentials saved to " << agent.string() << "\n";
    *io.out << "UPnP ports saved to " << settings.upnp_conf().string() << "\n";
    print(io, pivpn_unit::adapt(settings));

    if (!opts.no_relay) {
        *io.out << "\nChecking whether your connection accepts incoming connections...\n";
        print(io, setup_connection_mode(settings, backend, api, prov, seams));
    }

    websocket::NotifyContext ctx(settings, prov["device_token"].get<std::string>(), prov["email"].get<std::string>(),
                                 prov["ws_token"].get<std::string>(), backend);
    print(io, websocket::rehacer_clientes(ctx, client_names(prov), base::string_member(prov, "vpn_name")).lines);

    *io.out << "\nDone. Start the server, and make it start at boot too:\n  sudo ovrin enable\n";
    return 0;
}

}  // namespace

// Returns 0 when linked or after help and version, 1 when a step fails or the user declines, and 2
// for bad options, a bad port, a missing email or an empty password.
int run(const std::vector<std::string>& args, Io& io, const ConnectionSeams& seams) {
    Options opts;
    try {
        opts = parse(args);
    } catch (const UsageError& e) {
        *io.err << usage() << PROG << ": error: " << e.what() << "\n";
        return 2;
    }
    if (opts.help) {
        *io.out << help_text();
        return 0;
    }
    // Checked after the help but before the version, so "--port x -h" prints the help while
    // "--port x --version" is an error.
    std::optional<int> port = whole_number(opts.port);
    if (!port) {
        *io.err << usage() << PROG << ": error: argument --port: invalid int value: " << base::repr(opts.port)
                << "\n";
        return 2;
    }
    if (opts.version) {
        *io.out << VERSION << "\n";
        return 0;
    }
    if (!opts.email || opts.email->empty()) {
        *io.err << "Missing -e/--email. Help: ovrin setup -h\n";
        return 2;
    }
    base::set_brief_stderr(true);

    // Only options that were given go in: without --no-verify-ssl the key is absent, not true.
    // Both entries share one "backend" object, created on first use.
    ojson overrides = ojson::object();
    if (opts.backend_url) overrides["backend"]["url"] = *opts.backend_url;
    if (opts.no_verify_ssl) overrides["backend"]["verify_ssl"] = false;
    std::optional<config::Settings> settings;
    try {
        settings = config::Settings::load(opts.config ? std::optional<fs::path>(*opts.config) : std::nullopt,
                                          overrides);
    } catch (const std::exception& e) {
        *io.err << "ERROR: " << e.what() << "\n";
        return 1;
    }
    // Tested before the password is asked for, so nobody types one in vain.
    if (!netutil::there_is_connection(*settings)) {
        *io.err << "No Internet connection.\n";
        return 1;
    }
    std::optional<std::string> password = _password({opts.password_stdin, opts.password}, io);
    if (!password || password->empty()) {
        *io.err << "Empty password.\n";
        return 2;
    }
    // NetworkError must be caught first: the std::exception handler would take it too and drop the
    // "Network" prefix. Both handlers fall through to the final return of 1.
    try {
        return link(opts, *port, *settings, *password, io, seams);
    } catch (const NetworkError& e) {
        *io.err << "Network ERROR: " << e.what() << "\n";
    } catch (const std::exception& e) {
        // SetupError, and anything else that stops the linking half-way
        *io.err << "ERROR: " << e.what() << "\n";
    }
    return 1;
}

int run(const std::vector<std::string>& args) {
    Io io = default_io();
    return run(args, io);
}

int main_cli(int argc, char** argv) {
    // Drops the program name, so argc has to be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}

}  // namespace ovrin::tandrel::setup_cli
