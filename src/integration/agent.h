// The agent inside the desktop application. AgentController runs the agent
// package's long-lived services in this process (UPnP renewal, both backend
// channels, the relay coordinator and its watch) while a user is signed in and
// this machine serves the account, and it is the windows' only way to the
// agent: they paint its status record and client rows and call its operations.
// It writes agent.yaml and takes the run lock as the app, so that the
// background agent serves with the same identity once the app is closed; it
// rebuilds the clients from the account's list, opens the WireGuard port in the
// host firewall, and forgets everything when the machine stops serving.
//
// The agent package speaks codes and English. What a person must read comes out
// of here in the app's language; the agent's detailed lines go to the program
// log only. Plain C++, no Qt: the uninstall mode builds a controller without an
// account client to release the router mapping and forget credentials and clients.
//
// Threads: start, recheck_network and pause_serving block for seconds and run
// on workers; status, clients and relay_lines are cheap reads for the window
// thread; the hooks run on the services' threads and never reach the window
// directly. start and stop are serialised; the coordinator keeps its own
// operations from interleaving.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/auth/client.h"
#include "shell/config.h"
#include "integration/agent_relay.h"
#include "shell/runlock.h"
#include "tandrel/settings/config.h"
#include "tandrel/system/firewall.h"
#include "tandrel/relay/relay.h"
#include "tandrel/relay/relay_mode.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::runtime {
class AgentRuntime;
}

namespace ovrin::integration {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr double LINK_CACHE_SECONDS = 60;  // status() runs every 5 s; reading the link runs tools

// A failure of the controller itself; the message is in the app's language.
class AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the dashboard paints, built afresh by each status() call. Keys that come
// from the last status message sent to the backend stay empty until one was sent.
struct AgentStatus {
    bool running = false;                      // the notify service's thread is alive
    std::string mode = tandrel::relay_mode::DIRECT;
    bool no_nat = false;                       // the public address is this machine's own
    ojson link = ojson::object();              // the link record (cached for a minute)
    bool relay_online = false;                 // the relay tunnel had a recent handshake
    bool relay_available = false;              // a coordinator may ask for a relay
    bool plan_no_relay = false;                // the account's plan excludes the relay
    bool plan_known = false;
    std::optional<std::string> plan_name;
    std::optional<std::string> relay_name;
    std::optional<std::string> relay_endpoint;  // where clients connect in relay mode
    std::optional<std::string> relay_error;
    bool status_connected = false;
    bool commands_connected = false;
    std::optional<tandrel::upnp::ApplyResult> upnp;  // once the first cycle ended
    std::optional<std::string> upnp_error;
    std::optional<std::string> public_ip;
    std::optional<std::string> local_ip;
    std::optional<std::string> upnp_diagnose;  // the diagnosis' classification
    ojson connected_users = ojson::array();     // the peer backend's client-state records
    ojson commands = ojson::array();            // the command history of this run

    // The record as a map; absent values are left out.
    ojson to_json() const;
};

// One local client as the clients table shows it.
struct ClientRow {
    std::string name;
    bool connected = false;
    std::string last_seen = "-";   // a date or "never"; "-" without a client-state record
    std::string virtual_ip = "-";

    ojson to_json() const;
    bool operator==(const ClientRow&) const = default;
};

// What the controller asks of the world outside; tests replace members. Every
// default is the real thing.
struct AgentSeams {
    // Merged over the configuration's agent overrides; the app passes none (its agent
    // reads no config.yaml), tests point the network lookups at loopback.
    ojson settings = ojson::object();
    std::shared_ptr<tandrel::wireguard::WireGuardBackend> backend;  // default: get_backend(settings)
    // Whether the address the Internet sees is one of this machine's own.
    std::function<bool(const tandrel::config::Settings&)> public_ip_on_host;
    std::function<tandrel::firewall::Result(int port)> allow_port;
    std::function<ojson()> read_link;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<tandrel::upnp::ReleaseResult(const tandrel::config::Settings&, const fs::path& port_file)>
        release_ports;
    tandrel::relay_mode::Seams relay;
    tandrel::relay::TunnelOps tunnel_ops = tandrel::relay::TunnelOps::real();
    // Called with each new channel context before its service starts.
    std::function<void(tandrel::websocket::NotifyContext&)> prepare_context;
};

class AgentController {
public:
    using Lines = std::vector<std::string>;
    using OnReplaced = std::function<void(const std::string& other_device_id)>;

    // Without an account client (the uninstall mode) the coordinator gets no
    // backend access. Starts nothing; reads agent.yaml for the remembered clients.
    explicit AgentController(shell::Config config, std::shared_ptr<auth::AuthClient> auth = nullptr,
                             AgentSeams seams = {});
    ~AgentController();
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    std::string device_id() const;
    bool running() const;
    // The record the window sends to register this machine.
    ojson device_info(const std::optional<std::string>& server_public_key = std::nullopt) const;
    // Saved credentials exist and are the signed-in user's.
    bool serves_here() const;

    // Writes agent.yaml from the record and the remembered clients; the path, or
    // nothing when the record lacks device_token or email or the write failed.
    std::optional<fs::path> save_credentials(const ojson& provisioning);
    // Relay tunnel down, direct serving again, agent.yaml and the relay key,
    // its owner file and wg-relay.conf deleted; the kept record is dropped.
    void forget_credentials();
    // This machine's router mappings removed (others' left alone).
    Lines release_router_ports();
    // Every local client removed; how many.
    int forget_clients();
    // Writes the port file; throws AgentError when there is no port list.
    fs::path write_upnp_yaml(const ojson& upnp_config);

    // Starts serving with a provisioning record (everything of an earlier start
    // is stopped first). Throws AgentError without a port list, and the error of
    // building the channel context or of starting a service.
    Lines start(const ojson& provisioning);
    // The relay tunnel down while the server is stopped, its assignment kept.
    // English lines for the program log.
    Lines pause_serving();
    // The network looked at again after a server start: addresses, diagnosis, mode.
    Lines recheck_network();
    Lines connection_summary() const;
    ojson link_info();
    std::string open_firewall_port();
    // The coordinator applies the record (the kept one when none is given).
    Lines apply_connection_mode(const std::optional<ojson>& provisioning = std::nullopt);
    // Stops every service and releases the run lock. The WireGuard server and
    // the relay tunnel stay as they are; nothing is deleted. A start in
    // progress is cut short at its next step (between two clients of the
    // rebuild), so this waits for one client at most, never for all of them.
    void stop();

    AgentStatus status();
    // The local clients; a failure to list them passes to the caller.
    std::vector<ClientRow> clients();
    // The configuration file of one local client, for its QR code. Throws
    // AgentError when the name is not a client or its file cannot be read. The
    // text holds the client's private key: nothing here logs it.
    std::string client_config(const std::string& name);

    // The running relay watch, or none.
    std::shared_ptr<const RelayWatch> relay_watch() const;

    // Lines for the activity log, filled by agent threads.
    LineQueue& relay_lines() { return *lines_; }
    // Called, on whichever thread noticed it, when this machine must stop
    // serving: the other machine's device id, empty when the backend named none.
    void set_on_replaced(OnReplaced hook);

    const shell::Config& config() const { return config_; }
    const tandrel::config::Settings& settings() const { return settings_; }
    const std::shared_ptr<tandrel::wireguard::WireGuardBackend>& backend() const { return backend_; }
    std::optional<ojson> provisioning() const;
    // The remembered clients of the account; nothing means every local client shows.
    std::optional<std::set<std::string>> account_clients() const;

private:
    struct Hooks;
    // Tests play the agent services' part through it (tests/lib/agent_probe.h).
    friend struct AgentControllerProbe;

    // The hooks handed to the agent services.
    void _on_upnp_change(const tandrel::upnp::ApplyResult& result);
    void _on_replaced(const std::string& other);
    void _on_relay_order(const ojson& msg);
    void _on_plan_order(const ojson& msg);

    std::string signed_in_email() const;
    std::optional<ojson> saved_credentials() const;
    bool decide_no_nat();
    std::shared_ptr<tandrel::relay_mode::RelayCoordinator> coordinator() const;
    void remember_clients(const std::vector<std::string>& names);
    void stop_services();
    // Whether stop() was called since a start read `asked` from stop_asks_.
    bool stop_asked(unsigned asked) const { return stop_asks_.load() != asked; }
    std::optional<fs::path> write_credentials(const ojson& provisioning, const std::optional<std::set<std::string>>& names);

    shell::Config config_;
    std::shared_ptr<auth::AuthClient> auth_;
    AgentSeams seams_;
    tandrel::config::Settings settings_;
    std::shared_ptr<tandrel::wireguard::WireGuardBackend> backend_;
    std::shared_ptr<LineQueue> lines_ = std::make_shared<LineQueue>();
    // The coordinator, its watch and the window's hook, shared with the hooks
    // the services hold: a worker call may end after this object is gone.
    std::shared_ptr<Hooks> hooks_;

    std::recursive_mutex life_mu_;  // start and stop never run at the same time
    std::atomic<unsigned> stop_asks_{0};  // counts stop() calls; a start watches it
    shell::RunLock lock_;

    // agent.yaml's writes and its deletion, one at a time: a client refresh that
    // remembers the clients must never write the file again after
    // forget_credentials deleted it. Taken before mu_, never while holding it.
    std::mutex credentials_mu_;
    mutable std::mutex mu_;  // the services, the records and the flags below
    std::shared_ptr<tandrel::runtime::AgentRuntime> runtime_;  // the running services
    bool no_nat_ = false;
    std::optional<ojson> provisioning_;
    std::optional<std::set<std::string>> account_clients_;
    bool reconciled_ = false;
    ojson link_ = ojson::object();
    std::optional<std::chrono::steady_clock::time_point> link_read_at_;
};

}  // namespace ovrin::integration
