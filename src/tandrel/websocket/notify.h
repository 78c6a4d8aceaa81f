// The status channel: a websocket over which this machine reports its state to
// the backend every 20 seconds, the context both backend channels share with
// their host, the withdrawal rule (the backend saying this machine no longer
// serves the account) and the agent status file estado.json.
//
// Settings read here besides the documented ones (all optional; tests shorten
// the waits with them):
//   backend / ca_file          CAs trusted besides the system's (tandrel/tls.h)
//   notify / status_interval   seconds between two status messages (20)
//   notify / reconnect_delay   seconds before reconnecting a closed channel (5)
//   notify / espera_retirado   the same once the machine has withdrawn (300)
//   notify / ping_interval     keep-alive ping interval (30)
//   notify / ping_timeout      seconds a ping may stay unanswered (50)
//   notify / network_wait      seconds between connectivity probes at start (5)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tandrel/settings/config.h"
#include "tandrel/runtime/service.h"
#include "tandrel/websocket/https.h"
#include "tandrel/transport/ws_client.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::websocket {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr double STATUS_INTERVAL = 20;
inline constexpr int DIAGNOSE_EVERY = 6;
inline constexpr double RECONNECT_DELAY = 5;
inline constexpr int RECHAZOS_PARA_RETIRARSE = 2;
inline constexpr double ESPERA_RETIRADO = 300;
inline constexpr const char* ESTADO_FILE = "estado.json";
inline constexpr double PING_INTERVAL = 30;
inline constexpr double PING_TIMEOUT = 50;
inline constexpr double NETWORK_WAIT = 5;  // between connectivity probes at start
inline constexpr const char* RELAY_INTERFACE = "wg-relay";
// The backend's own "no longer this account's server" close code.
inline constexpr int CLOSE_NOT_SERVER = 4003;

// Everything the channels ask of the world outside this module. The defaults
// (default_externals) call the real modules; tests and benches replace single
// members.
struct Externals {
    std::function<std::optional<std::string>()> public_ip;
    std::function<std::optional<std::string>()> local_ip;
    std::function<ojson()> diagnose;
    std::function<ojson()> link_info;
    std::function<ojson(const std::optional<std::string>& public_ip)> system_info;
    std::function<ojson(const fs::path& port_file)> ports_status;
    // rx/tx bytes of an interface's first peer; throws when it cannot be read.
    std::function<std::pair<long long, long long>(const std::string& iface)> traffic;
    std::function<bool()> there_is_connection;
    // The response body, or a map with "error".
    std::function<ojson(const std::string& url, const FormFields& fields, const std::optional<PostFile>& file,
                        const PostOptions& options)>
        post;
    // Mails a client configuration; true when the server took it.
    std::function<bool(const ojson& smtp, const std::string& to, const std::string& client,
                       const std::string& vpn_name, const std::string& user, const fs::path& conf,
                       const std::string& lang, const std::string& kind, const std::optional<std::string>& subject)>
        mail;
    // Sets Active of a port in the port file; false when no entry has that name.
    std::function<bool(const fs::path& port_file, const std::string& port, bool active)> set_port_active;
};

Externals default_externals(const config::Settings& settings);

// Waits and intervals, from the settings (see the top of this file).
struct Timing {
    std::chrono::milliseconds status_interval;
    std::chrono::milliseconds reconnect_delay;
    std::chrono::milliseconds espera_retirado;
    std::chrono::milliseconds network_wait;  // between connectivity probes at start
};
Timing timing_from(const config::Settings& settings);

// What the host hears from the channels. Each hook may be empty; they run on the
// channels' worker threads.
struct ChannelHooks {
    std::function<void(const ojson&)> on_relay_change;  // the backend's relay order
    std::function<void(const ojson&)> on_plan_change;   // the backend's plan message
    std::function<ojson()> relay_status;                // the relay's state, for estado.json
    std::function<void()> on_unlinked;                  // the machine has withdrawn
};

// One command the command channel ran, for the host's history.
struct CommandRecord {
    std::string mode;
    ojson name;  // as the command gave it (null when it named none)
    std::string result;

    ojson to_json() const;
    bool operator==(const CommandRecord&) const = default;
};

// What the channels know at run time. Copies of it are snapshots.
struct ChannelState {
    bool status_connected = false;
    bool commands_connected = false;
    int rechazos_4003 = 0;  // "not this account's server" closes since the last status message went out
    bool retirado = false;  // the machine has withdrawn
    std::optional<ojson> upnp;  // the last reachability diagnosis; none: the next message makes one
    std::optional<ojson> link;  // the last link record
    std::vector<CommandRecord> commands;  // the latest commands (ovrin_manager.h: HISTORY_SIZE), oldest first
    // The last status message, shared with the worker that writes it out: it
    // lists every client, so it is never copied.
    std::shared_ptr<const ojson> last_status;
};

// Shared by both channels, their worker calls and the host that made it; held
// through shared_ptr because worker calls may outlive the service loop.
class NotifyContext {
public:
    NotifyContext(config::Settings settings, std::string device_token, std::string email, std::string ws_token,
                  std::shared_ptr<wireguard::WireGuardBackend> backend,
                  std::shared_ptr<service::ThreadService> upnp_service = nullptr, ChannelHooks hooks = {});

    config::Settings settings;
    std::string device_token;
    std::string email;
    std::string ws_token;
    std::shared_ptr<wireguard::WireGuardBackend> backend;
    std::shared_ptr<service::ThreadService> upnp_service;

    Externals ext;
    Timing timing;
    ChannelFactory open_channel = make_ws_channel;

    // The hooks and the state share one lock; readers get copies, so a hook
    // never runs with the lock held.
    ChannelHooks hooks() const;
    void set_hooks(ChannelHooks hooks);
    ChannelState state() const;
    // Run `f` on the state with the lock held; `f` must not call back into the context.
    template <class F>
    auto update(F&& f) {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(state_);
    }
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lk(mu_);
        return std::forward<F>(f)(static_cast<const ChannelState&>(state_));
    }

private:
    mutable std::mutex mu_;
    ChannelHooks hooks_;
    ChannelState state_;
};

using ContextPtr = std::shared_ptr<NotifyContext>;

// token=<ws_token>&device_id=<id>, form-encoded.
std::string query(const NotifyContext& ctx);

ConnectOptions ws_connect_kwargs(const config::Settings& settings);

ojson build_status_message(NotifyContext& ctx, bool diagnosis = true);
void guardar_estado(NotifyContext& ctx, const ojson& message);
ojson relay_traffic(NotifyContext& ctx);
bool servidor_en_marcha(NotifyContext& ctx);
// Withdrawal rule, applied whenever a channel's connection closes with `close_code`.
void anotar_cierre(NotifyContext& ctx, int close_code);
double espera_reconexion(const NotifyContext& ctx);

// Runs until cancelled.
boost::asio::awaitable<void> status_loop(ContextPtr ctx);

namespace detail {
// Shared by both loops: what to log after a channel attempt ended with `err`,
// and the withdrawal rule for a close. `tag` is "status" or "commands".
void log_channel_end(NotifyContext& ctx, const std::string& tag, const std::exception_ptr& err);
// The reconnection wait of both loops.
boost::asio::awaitable<void> wait_reconnect(const NotifyContext& ctx);
// Rethrows when the calling coroutine has been cancelled.
boost::asio::awaitable<void> rethrow_if_cancelled(const std::exception_ptr& err);
}  // namespace detail

}  // namespace ovrin::tandrel::websocket
