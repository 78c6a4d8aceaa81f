// Keeps the account's ports mapped on the home router through UPnP IGD. The port
// file (UPNP_conf.yaml) is the only truth about which ports should be open: every
// cycle re-applies it, and a machine that stops serving removes its own mappings.
//
// Settings read here (all optional):
//   upnp / discovery_wait  seconds to wait for routers to answer the SSDP search (default 2)
//   upnp / interface       interface name or local IPv4 address to search on (default: the system's choice)
//   upnp / root_url        a router's root description URL (http://<router>:<port>/rootDesc.xml);
//                          when set, no search is made and that router is used
// and those of tandrel/upnp/port_control.h: without a UPnP IGD, the router is
// asked through PCP, then NAT-PMP,
// and the network settings of tandrel/netutil.h, for the local address.
#pragma once

#include "tandrel/settings/config.h"
#include "tandrel/runtime/service.h"
#include "tandrel/upnp/igd.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::tandrel::upnp {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What one cycle did.
struct ApplyResult {
    bool router = false;              // an IGD connection service (or a PCP or NAT-PMP gateway) was found
    std::vector<std::string> opened;  // tags ("VPN UDP/51820") of active entries mapped, in file order
    std::vector<std::string> closed;  // tags of inactive entries whose mapping was deleted
    std::vector<std::string> errors;  // "<label>: <error>" per failed entry, or the missing-router text
    std::string via;                  // "pcp" or "natpmp" when the router was reached so; empty for UPnP
    std::optional<double> renew_after;  // seconds: half the shortest lifetime a PCP or NAT-PMP gateway granted

    // Keys router, opened, closed, errors, and `via` after them only when set,
    // so a UPnP router's result reads as it always has. renew_after stays out.
    ojson to_json() const;
    static ApplyResult from_json(const ojson& j);
    bool operator==(const ApplyResult&) const = default;
};

// What releasing this machine's mappings did.
struct ReleaseResult {
    bool router = false;
    std::vector<std::string> released;  // tags of deleted mappings
    std::vector<std::string> kept;      // "<tag> -> <address>": another machine's mapping, left alone
    std::vector<std::string> errors;

    ojson to_json() const;
};

// The entries of a port file: a YAML list, or a map whose `ports` holds the list;
// an empty file is an empty list. Throws on an unreadable file, bad YAML, or
// (std::runtime_error "<path>: expected a list of ports") any other content.
ojson load_ports(const fs::path& path);

// Writes `ports` (a list of entries, or a map holding `ports`) as YAML, replacing
// the file in one step; creates missing parent folders.
void save_ports(const fs::path& path, const ojson& ports);

// Sets Active of every entry named `name`; writes only when one matched.
bool set_port_active(const fs::path& path, const std::string& name, bool active);

// Port name -> Active, in file order; entries without Name are left out.
// Never fails: an unreadable file gives an empty map (and a warning).
ojson ports_status(const fs::path& path);

// This moment in local time as "YYYY-MM-DD HH:MM:SS.micros", the stamp of the
// missing-router texts.
std::string local_time_text();

// The discovery settings described above.
Discovery discovery(const config::Settings& settings);

// The router's port-mapping service, found the ways `upnp / methods` lists: a
// UPnP IGD connection service (WANIPConnection preferred), else a gateway
// answering PCP, else NAT-PMP. Null when none answers; then `tried` says what
// was tried and what each gave.
Igd find_igd(const config::Settings& settings, std::string* tried = nullptr);

// One mapping cycle. `local_ip` defaults to netutil::get_local_ip; without `igd`
// the router is found afresh. Throws only when the port file cannot be loaded.
ApplyResult apply_ports(const config::Settings& settings, const fs::path& path,
                        std::optional<std::string> local_ip = std::nullopt, Igd igd = nullptr);

// Deletes the mappings of the port file that point to this machine; mappings
// pointing elsewhere are kept. Never throws.
ReleaseResult release_ports(const config::Settings& settings, const fs::path& path,
                            std::optional<std::string> local_ip = std::nullopt, Igd igd = nullptr);

// "<label> <PROTO>/<port>" and the label of a port entry.
std::string port_label(const ojson& entry);

// Renews the mappings every `interval` seconds (sooner when a PCP or NAT-PMP
// gateway granted a shorter lifetime: at half of it), writes upnp_estado.json beside
// the port file after each cycle, and calls `on_change` when the router's
// presence or the set of opened/closed ports changes (never after the first cycle).
class UpnpService : public service::ThreadService {
public:
    using OnChange = std::function<void(const ApplyResult&)>;
    static constexpr const char* ESTADO_FILE = "upnp_estado.json";
    static constexpr double DEFAULT_INTERVAL = 120.0;
    // The shortest wait between cycles, whatever lifetime a gateway grants.
    static constexpr double MIN_RENEWAL = 2.0;

    UpnpService(config::Settings settings, fs::path conf_path, double interval = DEFAULT_INTERVAL,
                OnChange on_change = {});
    ~UpnpService() override;

    void tick() override;

    const fs::path& conf_path() const { return conf_path_; }
    fs::path state_path() const { return conf_path_.parent_path() / ESTADO_FILE; }
    std::optional<ApplyResult> last_result() const;

private:
    config::Settings settings_;
    fs::path conf_path_;
    double interval_;
    OnChange on_change_;
    mutable std::mutex mu_;
    std::optional<ApplyResult> last_result_;
};

}  // namespace ovrin::tandrel::upnp
