// One running agent: the services every host of the agent runs (the `notify`
// command, the background agent, the desktop application), put together here
// once and stopped in one order. A host makes a runtime, takes the steps it
// needs in its own order, and stops it:
//   start_upnp        the router mappings of the port file renewed (skipped when
//                     the machine needs none)
//   make_coordinator  the relay coordinator: with an account session it may ask
//                     for a relay, without one it only follows the backend's
//                     orders; its port status is the UPnP service's last result
//   adopt_disk_mode   without a session: the mode found on disk, a relay tunnel kept up
//   build_channels    the context both backend channels share
//   start_channels    the channels on their own thread (run_channels: on this
//                     one, until SIGINT/SIGTERM)
//   start_checker     the coordinator's periodic check
//   stop              checker, coordinator, channels, UPnP, in that order; a
//                     failure to stop one is logged and the others still stop
// Channel hooks the host leaves empty are the coordinator's: its relay and plan
// orders (their lines logged as "[relay] ...") and its status for estado.json.
// Every line the runtime writes goes to the host's logger.
//
// Threads: one host thread takes the steps and stops; the accessors may be read
// from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "tandrel/settings/config.h"
#include "tandrel/relay/relay.h"
#include "tandrel/relay/relay_mode.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/main.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::runtime {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// How the coordinator reaches the world; every default is the real thing.
struct RelayOptions {
    std::shared_ptr<relay_mode::RelayApi> account;  // the account session, or none
    relay_mode::RelayCoordinator::OnReplaced on_replaced;
    relay_mode::Seams seams;
    relay::TunnelOps tunnel_ops = relay::TunnelOps::real();
};

class AgentRuntime {
public:
    // Starts nothing. Without a backend, the one the settings select.
    AgentRuntime(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend, base::Logger log);
    ~AgentRuntime();
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    std::shared_ptr<upnp::UpnpService> start_upnp(const fs::path& port_file, double interval,
                                                  upnp::UpnpService::OnChange on_change = {});
    std::shared_ptr<relay_mode::RelayCoordinator> make_coordinator(RelayOptions options = {});
    // Takes the mode left on disk; `relay_line` is logged when that is the relay.
    void adopt_disk_mode(const std::string& relay_line);
    // Throws the token module's TokenError when no channel token can be had.
    websocket::ContextPtr build_channels(const std::string& device_token, const std::string& email,
                                         const std::optional<std::string>& ws_token, websocket::ChannelHooks hooks = {});
    void start_channels();
    void run_channels();
    // The plain periodic check, or the host's own (`name` is for the stop's log line).
    void start_checker(double interval = relay_mode::CHECK_INTERVAL);
    void start_checker(std::shared_ptr<relay_mode::RelayService> checker, const char* name);
    void stop();

    // The channels' service exists and runs.
    bool running() const;
    const config::Settings& settings() const { return settings_; }
    const std::shared_ptr<wireguard::WireGuardBackend>& backend() const { return backend_; }
    std::shared_ptr<upnp::UpnpService> upnp() const;
    std::shared_ptr<relay_mode::RelayCoordinator> coordinator() const;
    websocket::ContextPtr context() const;

private:
    // The hooks the host left empty, filled from the coordinator.
    void complete_hooks(websocket::NotifyContext& ctx) const;
    std::shared_ptr<websocket::NotifyService> make_channels();

    config::Settings settings_;
    std::shared_ptr<wireguard::WireGuardBackend> backend_;
    base::Logger log_;

    mutable std::mutex mu_;  // the parts below
    std::shared_ptr<upnp::UpnpService> upnp_;
    std::shared_ptr<relay_mode::RelayCoordinator> coordinator_;
    websocket::ContextPtr context_;
    std::shared_ptr<websocket::NotifyService> channels_;
    std::shared_ptr<relay_mode::RelayService> checker_;
    std::string checker_name_ = "RelayService";
};

}  // namespace ovrin::tandrel::runtime
