// `ovrin status`: what it reads (the agent's status files, the units, the
// interfaces, the clients) and how it lays that out, the same information as
// the desktop window. The sub-command prints render_status(gather_status(...)).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/cli/cli.h"

namespace ovrin::tandrel::cli {

// Pieces, pure so their layout can be checked.
std::string status_line(const std::string& label, const std::string& value);  // "  " + label padded to 14 + " " + value
std::string short_name(const std::string& unit);             // tunnel, upnp, notify

// A status file as JSON object when it is one and its `ts` is at most `margin`
// seconds old; an empty object otherwise.
ojson read_fresh(const std::filesystem::path& path, double margin, double now);

struct UnitState {
    std::string name;
    bool active = false;
    bool enabled = false;
};

// What `status` shows, gathered beforehand.
struct StatusInputs {
    std::optional<ojson> credentials;  // agent.yaml
    ojson agent = ojson::object();     // estado.json when current
    ojson upnp = ojson::object();      // upnp_estado.json when current
    bool server_up = false;            // the WireGuard server's interface
    bool relay_up = false;             // wg-relay
    bool systemd = false;
    std::vector<UnitState> units;
    ojson link = ojson::object();  // from estado.json, else read now
    std::optional<std::string> public_ip, local_ip;
    ojson clients = ojson::array();  // client-state records
};

struct Report {
    std::vector<std::string> lines;
    int code = OK;
};
Report render_status(const StatusInputs& in, const Style& style, const std::string& host, const std::string& arch,
                     double now);

// Where `status` gets what the agent's modules know; the defaults ask them.
struct StatusSources {
    std::function<bool(const std::string& iface)> interface_up;
    std::function<ojson(const Settings&)> clients;
    std::function<ojson(const Settings&)> link;
    std::function<std::optional<std::string>(const Settings&, double timeout)> public_ip;
    std::function<std::optional<std::string>(const Settings&)> local_ip;
};
StatusSources default_sources();
StatusInputs gather_status(const Settings& settings, bool quick, double now, const StatusSources& sources);

}  // namespace ovrin::tandrel::cli
