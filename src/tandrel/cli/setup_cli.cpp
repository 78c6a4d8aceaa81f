/*
 * Provides the steps from which linking a machine is assembled: the registration body, the
 * firewall opening, the choice between direct and relayed serving, and the console input for
 * passwords and confirmations. setup_connection_mode ties the network part together: it lets the
 * coordinator apply the provisioning, records the resulting endpoint and then opens the port. The
 * input helpers work on an Io, so a caller can substitute its own streams and secret prompt.
 */
#include "tandrel/cli/setup_cli.h"
#include "tandrel/cli/setup_cli_internal.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "base/files.h"
#include "base/json_fields.h"
#include "tandrel/upnp/upnp.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/terminal.h"
#include "base/text.h"
#include "tandrel/system/firewall.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/settings/version.h"

namespace ovrin::tandrel::setup_cli {

namespace {

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.setup_cli");
    return l;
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
    // An unknown key is sent as an explicit JSON null, so the field is present in either case.
    p["server_public_key"] = server_public_key ? ojson(*server_public_key) : ojson();
    p["replace"] = replace;
    return p;
}

std::string describe_device(const ojson& device) {
    // Anything but an object is treated as an empty one, which gives "another machine (last seen:
    // never)". A label is preferred to the device name.
    ojson d = device.is_object() ? device : ojson::object();
    std::string name =
        base::truthy_member_text_or(d, "label", base::truthy_member_text_or(d, "device_name", "another machine"));
    return name + " (last seen: " + base::truthy_member_text_or(d, "last_connection", "never") + ")";
}

std::string abrir_puerto(const config::Settings& settings, const ojson& provisioning) {
    if (!base::truthy(settings.get({"firewall", "manage"}, true)))
        return "Firewall: left untouched (firewall.manage = false).";
    // A provisioning without a usable vpn_port falls back to DEFAULT_PORT, the same default as the
    // command's --port.
    int port = relay::int_member(provisioning, "vpn_port", DEFAULT_PORT);
    return firewall::describe(firewall::allow(port));
}

void _recordar_relay(const config::Settings& settings, const std::string& endpoint) {
    try {
        credentials::record_relay_endpoint(settings, endpoint);
    } catch (const std::exception& e) {
        // The record is a side note to the linking, so a failure to write it must not stop
        // setup_connection_mode.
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
    // Both conditions are needed because the relay's details are dereferenced below.
    bool relayed = coord.mode() == relay_mode::RELAY && info;
    // Direct serving records an empty endpoint, which replaces one left from an earlier relayed
    // setup.
    _recordar_relay(settings, relayed ? base::string_member(*info, "client_endpoint") : "");
    lines.push_back(abrir_puerto(settings, provisioning));
    if (relayed)
        lines.push_back("Relay mode active through " + base::string_member(*info, "host") + ".");
    else
        lines.push_back("Your connection accepts incoming connections: no relay needed.");
    return lines;
}

Io default_io() {
    // The Io only points at the process's streams and does not own them.
    return Io{&std::cin, &std::cout, &std::cerr, [](const std::string& prompt) -> std::optional<std::string> {
                  if (auto line = base::read_hidden_line(prompt)) return line;
                  // No terminal: ask on the error stream and read standard input.
                  std::cerr << prompt << std::flush;
                  std::string line;
                  // End of input gives nullopt, while an empty line gives an empty string.
                  if (!std::getline(std::cin, line)) return std::nullopt;
                  return line;
              }};
}

// The first source that applies wins, even if its value is empty: an empty -p is returned as it is
// and does not fall through to the environment. Callers therefore have to check for an empty
// password as well as for nullopt.
std::optional<std::string> _password(const PasswordSources& sources, Io& io) {
    if (sources.from_stdin) {
        std::string line;
        // A failed read leaves line empty, so closed input gives an empty password here, not
        // nullopt. The loop below drops the carriage return of a line such as "abc\r\n", of which
        // getline removes only the newline.
        std::getline(*io.in, line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return line;
    }
    if (sources.option) return sources.option;
    if (const char* env = std::getenv("OVRIN_PASSWORD"); env && *env) return std::string(env);
    return io.read_secret ? io.read_secret("Ovrin password: ") : std::nullopt;
}

bool _confirm(const std::string& question, bool auto_yes, Io& io) {
    if (auto_yes) return true;
    *io.out << question << " [y/N]: " << std::flush;
    std::string line;
    // End of input counts as an empty answer, and so as no.
    if (!std::getline(*io.in, line)) line.clear();
    std::string a = base::lower(base::trim(line));
    // lower() is ASCII only: the capital accented I of "SÍ" by hand
    if (auto at = a.find("\xc3\x8d"); at != std::string::npos) a.replace(at, 2, "\xc3\xad");
    return a == "s" || a == "si" || a == "s\u00ed" || a == "y" || a == "yes";
}

}  // namespace ovrin::tandrel::setup_cli
