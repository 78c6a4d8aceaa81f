// Direct or relayed serving. The backend decides; when it says direct, the
// network diagnosis decides whether to ask for a relay. Going back to direct
// happens only on the backend's word, on a re-check the user asked for, or (with
// relay.auto_direct) after repeated good checks: every switch changes the
// endpoint of every client, so no switch is ever made on a single reading.
//
// Settings read here: relay / enabled (default true), relay / auto_direct
// (default false).
#pragma once

#include "tandrel/settings/config.h"
#include "tandrel/relay/relay.h"
#include "tandrel/runtime/service.h"
#include "tandrel/websocket/check_router_public_ip.h"
#include "tandrel/wireguard/base.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::tandrel::relay_mode {

using ojson = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

inline constexpr const char* DIRECT = "direct";
inline constexpr const char* RELAY = "relay";
// The diagnosis classifications, under the names the relay decision uses.
inline constexpr const char* CGNAT = websocket::ROUTER_WAN_PRIVATE_OR_CGNAT;
inline constexpr const char* NO_UPNP = websocket::NO_UPNP_COULD_NOT_READ_WAN;
inline constexpr const char* WAN_DIFF = websocket::WAN_PUBLIC_BUT_DIFF_FROM_EXTERNAL;
inline constexpr const char* UPNP_NO_PORT = websocket::UPNP_OK_BUT_PORT_REFUSED;
inline constexpr const char* NO_NAT = websocket::PUBLIC_IP_ON_HOST;
inline constexpr const char* PUBLIC_ROUTER = websocket::PUBLIC_IP_ON_ROUTER;
extern const std::vector<std::string> BLOCKED;
inline constexpr double CHECK_INTERVAL = 300;
inline constexpr int CONFIRM_TICKS = 2;
inline constexpr double FRESH_ENOUGH = 60;
inline constexpr int GRACIA_SALUDO = 30;

// The diagnosis record (classification, host_public_ip, notes...) as a map.
bool needs_relay(const ojson& diag);
std::string relay_reason(const ojson& diag);
// The id of another machine when the provisioning names one as the server;
// nothing when either id is unknown.
std::optional<std::string> equipo_ajeno(const config::Settings& settings, const ojson& provisioning);

// The backend session, where there is one. Failures are exceptions whose
// what() is shown in the log lines.
class RelayApi {
public:
    virtual ~RelayApi() = default;
    virtual ojson provisioning() = 0;
    virtual ojson relay_enable(const std::string& public_key) = 0;
    virtual ojson relay_disable() = 0;
};

// What the coordinator asks of the world; tests replace them.
struct Seams {
    std::function<ojson()> diagnose;  // default: the reachability diagnosis of this machine
    std::function<double()> now;      // monotonic seconds
};

class RelayCoordinator {
public:
    using OnChange = std::function<void(const std::string& mode, const Lines& lines)>;
    using PortStatus = std::function<std::optional<ojson>()>;  // the UPnP service's last apply result
    using OnReplaced = std::function<void(const std::string& other_device_id)>;

    RelayCoordinator(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                     std::shared_ptr<RelayApi> api = nullptr, OnChange on_change = {}, PortStatus port_status = {},
                     OnReplaced on_replaced = {}, Seams seams = {}, relay::TunnelOps ops = relay::TunnelOps::real());

    Lines apply(const ojson& provisioning);
    Lines request_relay(const std::optional<ojson>& diag = std::nullopt);
    Lines release_relay();
    Lines reevaluate();
    Lines handle_plan(const ojson& msg);
    Lines handle_order(const ojson& msg);
    Lines refresh(const std::string& action);
    std::string adopt();
    // Brings the relay tunnel down while the server is stopped, keeping the relay
    // assignment, the server MTU and the clients' endpoint for the next start.
    Lines pausar();
    // Asks the next periodic check in direct mode to act on one confirmed reading.
    void pedir_revision(const std::string& motivo = {});
    Lines watchdog();
    ojson check_network(double max_age);
    ojson status();

    std::string mode() const;  // "direct" until something was decided
    std::optional<ojson> relay_info() const;
    std::optional<ojson> last_diagnose() const;
    std::optional<std::string> last_error() const;
    ojson plan() const;
    bool enabled() const;
    bool plan_excludes_relay() const;
    bool auto_direct() const;
    relay::RelayTunnel& tunnel() { return tunnel_; }

private:
    bool needs_relay_confirmed(const ojson& diag);
    ojson confirmar_clave(const ojson& info);
    Lines go_relay(const ojson& info);
    Lines go_direct(bool quiet);
    Lines retirarse(const std::string& other);
    bool tunel_mudo();
    ojson port_corrected(ojson diag);
    bool in_relay() const;
    void set_error(const std::string& e);
    void notify_change(const Lines& lines);
    void forget_tunnel_file();

    config::Settings settings_;
    relay::RelayTunnel tunnel_;
    std::shared_ptr<RelayApi> api_;
    OnChange on_change_;
    PortStatus port_status_;
    OnReplaced on_replaced_;
    Seams seams_;

    std::recursive_mutex op_mu_;  // operations never interleave
    mutable std::mutex state_mu_;  // fields read by status() while an operation runs
    std::optional<std::string> mode_;
    std::optional<ojson> relay_info_;
    std::optional<ojson> last_diagnose_;
    double diagnose_time_ = 0;
    std::optional<std::string> last_error_;
    ojson plan_ = ojson::object();
    int direct_streak_ = 0;
    int blocked_streak_ = 0;
    std::optional<double> raised_at_;
    std::atomic<bool> recheck_{false};
};

// Runs the periodic check on its own thread and logs its lines as "[relay] ...".
class RelayService : public service::ThreadService {
public:
    explicit RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval = CHECK_INTERVAL);
    ~RelayService() override;
    void tick() override;
    const std::shared_ptr<RelayCoordinator>& coordinator() const { return coordinator_; }

protected:
    // Every check's lines; the app's subclass also passes them to the window.
    virtual void report(const Lines& lines);

private:
    std::shared_ptr<RelayCoordinator> coordinator_;
};

}  // namespace ovrin::tandrel::relay_mode
