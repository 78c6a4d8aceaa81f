// The `ovrin-setup` command line: options, help, and the linking steps in order.
#include <iostream>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/cli/setup_cli_internal.h"
#include "tandrel/system/netutil.h"
#include "tandrel/cli/options.h"
#include "tandrel/system/pivpn_unit.h"
#include "tandrel/system/servidor_linux.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/cli/setup_cli.h"
#include "tandrel/settings/version.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/websocket/ovrin_manager.h"
#include "tandrel/wireguard/conf.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::setup_cli {

namespace {

constexpr const char* PROG = "ovrin-setup";
constexpr const char* DESCRIPTION = "Link this machine as your account's Ovrin server.";

// The command line as typed, before any check. The port stays text so that a usage error can quote
// exactly what the user wrote.
struct Options {
    std::optional<std::string> email, password, config, backend_url;
    std::string port = std::to_string(DEFAULT_PORT);
    bool password_stdin = false, replace = false, yes = false, no_relay = false, no_verify_ssl = false,
         version = false, help = false;
};

// The table is built on the first call and then shared by parsing, help and usage errors, so the
// three cannot disagree about the options.
const options::Command& command() {
    using options::Takes;
    static const options::Command c{
        PROG,
        DESCRIPTION,
        {
            {{"-e", "--email"}, Takes::Value, "EMAIL", "Your Ovrin account email.", "None"},
            {{"-p", "--password"},
             Takes::Value,
             "PASSWORD",
             "Password. Not recommended: it stays in the shell history and anyone can see it with `ps`. Prefer "
             "--password-stdin or OVRIN_PASSWORD.",
             "None"},
            {{"--password-stdin"}, Takes::Nothing, "", "Read the password from standard input, for scripts.", "False"},
            {{"--port"}, Takes::Value, "PORT", "UDP port of the WireGuard server.", std::to_string(DEFAULT_PORT),
             std::to_string(DEFAULT_PORT)},
            {{"--replace"}, Takes::Nothing, "", "Move the server here from another machine without asking.", "False"},
            {{"--yes", "-y"}, Takes::Nothing, "", "Do not ask for confirmation.", "False"},
            {{"--no-relay"}, Takes::Nothing, "", "Do not check the network or enable relay mode.", "False"},
            {{"--config"}, Takes::Value, "CONFIG", "Path to config.yaml.", config::default_config_path().string()},
            {{"--backend-url"}, Takes::Value, "BACKEND_URL", "Backend host (Ovrin).", "None"},
            {{"--no-verify-ssl"}, Takes::Nothing, "", "", ""},
            {{"--version"}, Takes::Nothing, "", "", ""},
        },
        {},
        {},
        true,
        {.attached_values = true,
         .help_with_value = false,
         .help = options::Dialect::Help::SilencesUnknown,
         .wrap = options::Dialect::Wrap::Columns},
    };
    return c;
}

Options parse(const std::vector<std::string>& args) {
    const options::Parsed p = options::parse(command(), args);
    Options opts;
    opts.help = p.help;
    opts.email = p.value("email");
    opts.password = p.value("password");
    opts.config = p.value("config");
    opts.backend_url = p.value("backend-url");
    opts.port = p.value("port").value_or(opts.port);
    opts.password_stdin = p.has("password-stdin");
    opts.replace = p.has("replace");
    opts.yes = p.has("yes");
    opts.no_relay = p.has("no-relay");
    opts.no_verify_ssl = p.has("no-verify-ssl");
    opts.version = p.has("version");
    return opts;
}

// Surrounding spaces are allowed, so " 51820 " gives 51820; empty or blank text gives nullopt,
// which run() reports as a usage error.
std::optional<int> whole_number(const std::string& text) {
    std::string t = base::trim(text);
    if (t.empty()) return std::nullopt;
    return base::whole_number<int>(t);
}

// The local server's public key, when its configuration exists and can be read.
std::optional<std::string> server_public_key(const config::Settings& settings) {
    // Each way of not getting a key ends in nullopt: no file, unreadable text, no PrivateKey, or
    // an exception while parsing or deriving. Registration then goes ahead with a null key.
    try {
        fs::path conf = settings.server_conf();
        std::error_code ec;
        if (!fs::exists(conf, ec)) return std::nullopt;
        auto text = base::read_text(conf);
        if (!text) return std::nullopt;
        auto priv = wireguard::parse(*text).get("PrivateKey");
        if (!priv || priv->empty()) return std::nullopt;
        // The configuration holds the private key, and the public one is derived from it; only the
        // public one leaves this function.
        return wireguard::pubkey(*priv);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs before the agent files are written, which is what makes "nothing was saved" true. It also
// lets link() read these three fields as strings later without checking them again.
void require_credentials(const ojson& provisioning) {
    for (const char* key : {"device_token", "email", "ws_token"}) {
        auto it = provisioning.find(key);
        if (it == provisioning.end() || !it->is_string() || it->get<std::string>().empty())
            throw SetupError(std::string("Ovrin's answer has no ") + key + ": nothing was saved.");
    }
}

// Tells "unknown" from "none": a missing, null or malformed list gives nullopt, an empty array
// gives an empty list. Entries that are not strings are dropped, so ["a", 3, "b"] gives a and b.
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
    // Shared because the same signed-in client later serves the relay coordinator as its RelayApi.
    auto api = std::make_shared<BackendClient>(settings);
    api->login(*opts.email, password);
    *io.out << "Signed in as " << *opts.email << ".\n";

    // Has to come before server_public_key, which reads the configuration of the server that this
    // step creates when there is none.
    print(io, servidor_linux::crear_servidor_si_falta(settings, port));

    auto backend = wireguard::get_backend(settings);
    std::optional<std::string> public_key = server_public_key(settings);

    // Passing the device id and port also makes the client remember them for the coordinator's
    // later calls without arguments.
    ojson prov = api->provisioning(settings.device_id(), port);
    // "new" and "other_device" need a registration, whose answer replaces prov; "ready" goes on
    // with the record just fetched. Another value stops here, before credentials are written.
    std::string state = base::string_member(prov, "state");
    if (state == "new") {
        std::string name = base::string_member(prov, "vpn_name");
        *io.out << "Server '" << (name.empty() ? "Ovrin" : name) << "' is not running on any machine yet.\n";
        // Declining ends with status 1 before the registration, so no agent credentials have been
        // written yet.
        if (!_confirm("Register THIS machine as your Ovrin server?", opts.yes, io)) return 1;
        prov = api->register_device(device_payload(settings, port, false, public_key));
    } else if (state == "other_device") {
        *io.out << "WARNING: the server is already installed on " << describe_device(prov.value("device", ojson()))
                << "\n";
        *io.out << "If you continue, that machine will stop serving and your "
                << relay::int_member(prov, "clients_count", 0)
                << " client(s) will need to download their configuration again.\n";
        // Either --replace or --yes skips this question. The payload's replace flag is true in
        // this branch only, so a server is not taken over from another machine without passing
        // this point.
        if (!opts.replace && !_confirm("Move the server to THIS machine?", opts.yes, io)) return 1;
        prov = api->register_device(device_payload(settings, port, true, public_key));
    } else if (state != "ready") {
        throw SetupError("Unknown state: " + state);
    }

    require_credentials(prov);
    fs::path agent;
    try {
        agent = credentials::write_agent_files(settings, prov);
    } catch (const std::invalid_argument& e) {
        // Only invalid_argument gets this wording; other exceptions from the write, such as one
        // about the disk, reach run() with their own message.
        throw SetupError(std::string("Ovrin's answer is not usable: ") + e.what() + ": nothing was saved.");
    }
    *io.out << "Agent credentials saved to " << agent.string() << "\n";
    *io.out << "UPnP ports saved to " << settings.upnp_conf().string() << "\n";
    print(io, pivpn_unit::adapt(settings));

    // Opening the host firewall and recording the relay endpoint happen inside
    // setup_connection_mode, so --no-relay skips them along with the network check.
    if (!opts.no_relay) {
        *io.out << "\nChecking whether your connection accepts incoming connections...\n";
        print(io, setup_connection_mode(settings, backend, api, prov, seams));
    }

    // Reads from prov as it stands after a possible registration; the conversions rely on
    // require_credentials having passed.
    websocket::NotifyContext ctx(settings, prov["device_token"].get<std::string>(), prov["email"].get<std::string>(),
                                 prov["ws_token"].get<std::string>(), backend);
    // An unknown client list is passed on as nullopt, not as an empty list, so that it is not
    // mistaken for an account without clients.
    print(io, websocket::rehacer_clientes(ctx, client_names(prov), base::string_member(prov, "vpn_name")).lines);

    *io.out << "\nDone. Start the server, and make it start at boot too:\n  sudo ovrin enable\n";
    return 0;
}

}  // namespace

// Goes from the cheapest check to the dearest: the command line, the settings, the connection, the
// password, and then the linking. Usage errors, help and the version need neither the settings nor
// the network.
int run(const std::vector<std::string>& args, Io& io, const ConnectionSeams& seams) {
    Options opts;
    try {
        opts = parse(args);
    } catch (const options::UsageError& e) {
        return options::usage_failure(command(), e, *io.err);
    }
    if (opts.help) {
        *io.out << options::help(command());
        return 0;
    }
    // Checked ahead of --version, so a bad --port is a usage error even when only the version was
    // asked for; --help has already returned by then.
    std::optional<int> port = whole_number(opts.port);
    if (!port)
        return options::usage_failure(
            command(), options::UsageError("argument --port: invalid int value: " + base::repr(opts.port)), *io.err);
    if (opts.version) {
        *io.out << VERSION << "\n";
        return 0;
    }
    if (!opts.email || opts.email->empty()) {
        *io.err << "Missing -e/--email. Help: ovrin setup -h\n";
        return 2;
    }
    base::set_brief_stderr(true);

    // Only options that were given become overrides, so the configuration's own values hold for
    // the rest. There is no option here that turns certificate checks back on.
    ojson overrides = ojson::object();
    if (opts.backend_url) overrides["backend"]["url"] = *opts.backend_url;
    if (opts.no_verify_ssl) overrides["backend"]["verify_ssl"] = false;
    // An optional, because the settings are assigned inside the try block and used after it.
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
    // Covers both a prompt that read nothing and a source that gave an empty string.
    if (!password || password->empty()) {
        *io.err << "Empty password.\n";
        return 2;
    }
    // NetworkError must be caught first: it is a std::exception too, and the general handler would
    // hide its separate prefix. Both handlers fall through to the status 1 at the end.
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
    // The program name in argv[0] is left out, as run() expects only the arguments after it.
    std::vector<std::string> args(argv + 1, argv + argc);
    return run(args);
}

}  // namespace ovrin::tandrel::setup_cli
