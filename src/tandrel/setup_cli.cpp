#include "tandrel/setup_cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "base/json_fields.h"
#include "tandrel/upnp/upnp.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"
#include "tandrel/firewall.h"
#include "tandrel/version.h"

namespace ovrin::tandrel::setup_cli {

namespace {

bool has_text(const ojson& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

fs::path agent_file(const config::Settings& settings) { return settings.data_dir() / AGENT_FILE; }

std::optional<ojson> load_agent_credentials(const config::Settings& settings) {
    fs::path path = agent_file(settings);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    ojson data = yaml::read_file(path);
    // A null document counts as an empty map, so it ends as nullopt at the has_text check below
    // instead of as an error.
    if (data.is_null()) data = ojson::object();
    if (!data.is_object()) throw std::runtime_error(path.string() + ": expected a map");
    if (!has_text(data, "device_token") || !has_text(data, "email")) return std::nullopt;
    return data;
}

void write_agent_yaml(const fs::path& path, const ojson& creds, yaml::NonAscii non_ascii) {
    ojson ordered = ojson::object();
    // ordered_json keeps insertion order, so two passes fix the layout: {x, email, device_token}
    // is written as device_token, email, x. Known keys that creds lacks are skipped, not written
    // as null.
    for (const auto& k : AGENT_KEYS)
        if (creds.contains(k)) ordered[k] = creds[k];
    for (const auto& [k, v] : creds.items())
        if (std::find(AGENT_KEYS.begin(), AGENT_KEYS.end(), k) == AGENT_KEYS.end()) ordered[k] = v;
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_secret(path, yaml::dump(ordered, non_ascii));
}

ojson text_or_null(const ojson& provisioning, const char* key) {
    auto it = provisioning.find(key);
    if (it == provisioning.end() || !it->is_string()) return nullptr;
    return *it;
}

ojson vpn_port_of(const ojson& provisioning) {
    auto it = provisioning.find("vpn_port");
    if (it == provisioning.end() || it->is_null()) return nullptr;
    if (it->is_number_unsigned()) {
        const auto port = it->get<std::uint64_t>();
        if (port >= 1 && port <= 65535) return port;
    } else if (it->is_number_integer()) {
        const auto port = it->get<std::int64_t>();
        if (port >= 1 && port <= 65535) return port;
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d >= 1 && d <= 65535 && d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
    }
    throw std::invalid_argument("the account's vpn_port is not a UDP port (a whole number from 1 to 65535)");
}

fs::path write_agent_files(const config::Settings& settings, const ojson& provisioning) {
    for (const char* key : {"device_token", "email", "ws_token"})
        if (!provisioning.contains(key)) throw std::invalid_argument(std::string("provisioning without ") + key);
    const ojson port = vpn_port_of(provisioning);
    ojson creds = ojson::object();
    creds["device_token"] = provisioning["device_token"];
    creds["email"] = provisioning["email"];
    creds["ws_token"] = provisioning["ws_token"];
    creds["vpn_name"] = text_or_null(provisioning, "vpn_name");
    creds["vpn_port"] = port;
    fs::path path = agent_file(settings);
    fs::create_directories(settings.data_dir());
    write_agent_yaml(path, creds, yaml::NonAscii::Escape);
    auto upnp = provisioning.find("upnp_config");
    if (upnp != provisioning.end() && base::truthy(*upnp)) save_port_file(settings.upnp_conf(), *upnp);
    return path;
}

void save_port_file(const fs::path& path, const ojson& upnp_config) {
    if (!upnp_config.is_string()) return upnp::save_ports(path, upnp_config);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_atomic(path, upnp_config.get<std::string>());
}

namespace {

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.setup_cli");
    return l;
}

// Reads a line from the terminal with echo off; nullopt without a terminal.
std::optional<std::string> read_from_tty(const std::string& prompt) {
    // Opening /dev/tty instead of using standard input lets the prompt work while standard input
    // is a pipe or a file.
    std::fstream tty("/dev/tty", std::ios::in | std::ios::out);
    if (!tty) return std::nullopt;
    // The stream does not expose its descriptor, so a second one is opened for termios. The echo
    // setting belongs to the terminal, not to the descriptor, and therefore also governs what is
    // read through the stream.
    int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    termios saved{};
    bool restore = fd >= 0 && ::tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off the Enter key would not show either; ECHONL still echoes the newline, so
        // later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    tty << prompt << std::flush;
    std::string line;
    bool got = static_cast<bool>(std::getline(tty, line));
    // Restored before the result is looked at, so a failed read does not leave the user's shell
    // without echo.
    if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (fd >= 0) ::close(fd);
    if (!got) return std::nullopt;
    return line;
}

}  // namespace

ojson device_payload(const config::Settings& settings, int listen_port, bool replace,
                     const std::optional<std::string>& server_public_key) {
    std::string system = base::platform().system;
    ojson p = ojson::object();
    p["device_id"] = settings.device_id();
    p["device_name"] = config::host_name().substr(0, 100);
    p["platform"] = system.empty() ? "Linux" : system;
    p["agent_version"] = VERSION;
    p["listen_port"] = listen_port;
    // Without a key the member is sent as null, not left out.
    p["server_public_key"] = server_public_key ? ojson(*server_public_key) : ojson();
    p["replace"] = replace;
    return p;
}

std::string describe_device(const ojson& device) {
    ojson d = device.is_object() ? device : ojson::object();
    std::string name =
        base::truthy_member_text_or(d, "label", base::truthy_member_text_or(d, "device_name", "another machine"));
    return name + " (last seen: " + base::truthy_member_text_or(d, "last_connection", "never") + ")";
}

std::string abrir_puerto(const config::Settings& settings, const ojson& provisioning) {
    if (!base::truthy(settings.get({"firewall", "manage"}, true)))
        return "Firewall: left untouched (firewall.manage = false).";
    int port = relay::int_member(provisioning, "vpn_port", DEFAULT_PORT);
    return firewall::describe(firewall::allow(port));
}

// Reads the whole map, changes one key and writes it back, so the other credentials survive. A
// failure is only logged at debug level: the connection mode is already applied by then and setup
// goes on.
void _recordar_relay(const config::Settings& settings, const std::string& endpoint) {
    try {
        fs::path path = agent_file(settings);
        ojson creds = yaml::read_file(path);
        if (!creds.is_object()) throw std::runtime_error(path.string() + ": expected a map");
        creds["relay_endpoint"] = endpoint;
        write_agent_yaml(path, creds, yaml::NonAscii::Escape);
    } catch (const std::exception& e) {
        log()->debug("could not record the relay endpoint: {}", e.what());
    }
}

Lines setup_connection_mode(const config::Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                            std::shared_ptr<relay_mode::RelayApi> api, const ojson& provisioning,
                            const ConnectionSeams& seams) {
    relay_mode::RelayCoordinator coord(settings, std::move(backend), std::move(api), {}, {}, {}, seams.seams,
                                       seams.ops);
    Lines lines = coord.apply(provisioning);
    auto info = coord.relay_info();
    bool relayed = coord.mode() == relay_mode::RELAY && info;
    _recordar_relay(settings, relayed ? base::string_member(*info, "client_endpoint") : "");
    lines.push_back(abrir_puerto(settings, provisioning));
    if (relayed)
        lines.push_back("Relay mode active through " + base::string_member(*info, "host") + ".");
    else
        lines.push_back("Your connection accepts incoming connections: no relay needed.");
    return lines;
}

Io default_io() {
    return Io{&std::cin, &std::cout, &std::cerr, [](const std::string& prompt) -> std::optional<std::string> {
                  // Pressing Enter alone gives an engaged optional with an empty string, so it is
                  // returned as the answer and does not fall through to standard input.
                  if (auto line = read_from_tty(prompt)) return line;
                  // No terminal: ask on the error stream and read standard input.
                  std::cerr << prompt << std::flush;
                  std::string line;
                  if (!std::getline(std::cin, line)) return std::nullopt;
                  return line;
              }};
}

std::optional<std::string> _password(const PasswordSources& sources, Io& io) {
    if (sources.from_stdin) {
        std::string line;
        // The result of getline is not tested: at end of input the line stays empty and "" is
        // returned, not nullopt. The loop below removes the carriage return of a CRLF line but
        // keeps spaces, which may belong to the password.
        std::getline(*io.in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return line;
    }
    // An empty -p still counts as given and is returned as "", whereas an empty OVRIN_PASSWORD
    // falls through to the prompt.
    if (sources.option) return sources.option;
    if (const char* env = std::getenv("OVRIN_PASSWORD"); env && *env) return std::string(env);
    return io.read_secret ? io.read_secret("Ovrin password: ") : std::nullopt;
}

bool _confirm(const std::string& question, bool auto_yes, Io& io) {
    if (auto_yes) return true;
    *io.out << question << " [y/N]: " << std::flush;
    std::string line;
    // End of input counts as an empty answer, hence as no.
    if (!std::getline(*io.in, line)) line.clear();
    std::string a = base::lower(base::trim(line));
    // lower() is ASCII only: the capital accented I of "SÍ" by hand
    if (auto at = a.find("\xc3\x8d"); at != std::string::npos) a.replace(at, 2, "\xc3\xad");
    // "SÍ" reaches this point as "sí": lower() handles the S and the replacement above the
    // accented letter. Only these whole words are a yes; "yeah" is a no.
    return a == "s" || a == "si" || a == "s\u00ed" || a == "y" || a == "yes";
}

}  // namespace ovrin::tandrel::setup_cli
