/*
 * Keeps the UPnP, notification and relay services running for the saved account while this process
 * holds the run lock. run polls in rounds: each one looks at the stop flag, whether the account
 * has dropped this machine, the credentials on disk and the lock, then starts or stops a
 * HeadlessAgent to match. The agent's start builds the services around one shared relay
 * coordinator, which receives orders and plans through the websocket context's callbacks. Whenever
 * the lock is given up, the services must already be stopped, so that its next holder does not
 * serve alongside them.
 */
#include "agent_service.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>

#include "autostart.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/wireguard/native.h"
#include "runlock.h"
#include "tandrel/relay_mode.h"
#include "tandrel/setup_cli.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/main.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::shell::agent_service {

namespace tc = tandrel::config;
namespace relay_mode = tandrel::relay_mode;

namespace {

base::Logger log() { return base::logger("agent_service"); }

// Set by the interrupt and termination signals; read by the loop.
std::atomic<bool> stop_requested{false};

// Does nothing but an atomic store, because very little else is allowed inside a signal handler;
// run sees the flag at its next round.
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// Installs the handlers for the life of the object and puts the previous ones back.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in, so a signal that arrives right after installation is
        // not wiped out, and a request left from an earlier run does not end this one.
        stop_requested.store(false);
        for (int sig : {SIGINT, SIGTERM}) {
            auto previous = std::signal(sig, on_stop_signal);
            if (previous != SIG_ERR) installed_.push_back({sig, previous});  // else: skipped on this platform
        }
    }
    ~StopSignals() {
        for (auto [sig, previous] : installed_) std::signal(sig, previous);
    }
    // A copy would put the previous handlers back twice, the first time while the other object
    // still counts on its own.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    // Each signal with the handler it had before; a signal whose installation failed is not listed
    // and so is not touched on destruction.
    std::vector<std::pair<int, void (*)(int)>> installed_;
};

// A pause from config.ini, or the built-in one when missing or not a positive number.
double pause_setting(const Config& config, const char* key, double dflt) {
    auto raw = config.values().raw("agent", key);
    if (!raw) return dflt;
    auto v = base::decimal_number(base::trim(*raw));
    return v && *v > 0 ? *v : dflt;
}

// Credentials are the same when every member is, wherever the file puts it.
bool same_credentials(const ojson& a, const ojson& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Logs a failed stop instead of passing it on, so that one service's std::exception does not keep
// the others from being stopped. A null pointer is a service that was not started.
template <class Service>
void stop_one(Service& svc, const char* type_name) {
    if (!svc) return;
    try {
        svc->stop();
    } catch (const std::exception& e) {
        log()->warn("al parar {}: {}", type_name, e.what());
    }
}

void log_lines(const relay_mode::Lines& lines) {
    for (const auto& line : lines) log()->info("[relay] {}", line);
}

}  // namespace

// Shared by run and HeadlessAgent, so both work with the same overrides from the configuration.
tc::Settings agent_settings(const Config& config) { return tc::Settings(config.agent_overrides()); }

HeadlessAgent::HeadlessAgent(const Config& config) : config_(config), settings_(agent_settings(config)) {}

HeadlessAgent::~HeadlessAgent() {
    try {
        stop();
    } catch (...) {
        // stop() logs its own failures; a destructor must not throw
    }
}

// Stopping first makes a call on a running agent a restart. If a later step throws, the services
// already started stay up until the next stop(), which run calls on its way out.
void HeadlessAgent::start(const ojson& credentials) {
    stop();
    auto backend = tandrel::wireguard::get_backend(settings_);

    double interval = static_cast<double>(config_.upnp_interval());
    upnp_ = std::make_shared<tandrel::upnp::UpnpService>(settings_, settings_.upnp_conf(), interval);
    upnp_->start();
    log()->info("UPnP en marcha, renovando cada {} s", config_.upnp_interval());

    // No user session here: the coordinator follows the backend's relay orders
    // but never asks for a relay itself.
    std::weak_ptr<tandrel::upnp::UpnpService> weak_upnp = upnp_;
    // The callback holds UPnP weakly: the coordinator outlives stop() wherever it is still shared,
    // and must not keep the UPnP service alive with it. With the service gone, or before its first
    // result, it answers nullopt.
    auto coordinator = std::make_shared<relay_mode::RelayCoordinator>(
        settings_, backend, nullptr, relay_mode::RelayCoordinator::OnChange{},
        [weak_upnp]() -> std::optional<ojson> {
            auto upnp = weak_upnp.lock();
            if (!upnp) return std::nullopt;
            auto result = upnp->last_result();
            if (!result) return std::nullopt;
            return result->to_json();
        });
    if (coordinator->adopt() == relay_mode::RELAY)
        log()->info("Este equipo sirve a traves de un relay; se mantiene el tunel.");

    tandrel::websocket::ContextOptions options;
    if (std::string ws = base::string_member(credentials, "ws_token"); !ws.empty()) options.ws_token = ws;
    options.settings = settings_;
    options.upnp_service = upnp_;
    options.backend = backend;
    // Both callbacks own a share of the coordinator, so it lives as long as the context that may
    // call them.
    options.on_relay_change = [coordinator](const ojson& msg) { log_lines(coordinator->handle_order(msg)); };
    options.on_plan_change = [coordinator](const ojson& msg) { log_lines(coordinator->handle_plan(msg)); };
    std::string email = base::string_member(credentials, "email");
    auto ctx =
        tandrel::websocket::build_context(base::string_member(credentials, "device_token"), email, std::move(options));
    // Captures the flag itself, not this agent; run polls it through retirado() and does the
    // stopping from its own loop. Set, like relay_status, before the service that uses the context
    // starts.
    ctx->on_unlinked = [flag = retirado_] { flag->store(true); };
    // The relay's state goes into estado.json, where `ovrin status` reads whether
    // a relayed port is really served through the relay.
    ctx->relay_status = [coordinator] { return coordinator->status(); };

    notify_ = std::make_unique<tandrel::websocket::NotifyService>(ctx);
    notify_->start();
    relay_ = std::make_unique<relay_mode::RelayService>(coordinator);
    relay_->start();
    log()->info("Agente conectado con {} como {}", settings_.backend_host(), email);
}

// Goes in the reverse order of start. Calling it again, or before any start, does nothing, as the
// pointers are then null.
void HeadlessAgent::stop() {
    stop_one(relay_, "RelayService");
    stop_one(notify_, "NotifyService");
    stop_one(upnp_, "UpnpService");
    relay_.reset();
    notify_.reset();
    upnp_.reset();
}

// Judged by the notification service alone: if that one ends by itself, run sees false and calls
// start, which restarts all three services.
bool HeadlessAgent::running() const { return notify_ && notify_->running(); }

// nullopt means that no credentials are saved, which ends the agent. A read error gives back the
// ones in use instead, so a passing failure neither stops the services nor looks like a change.
std::optional<ojson> _credenciales_en_disco(const tc::Settings& settings, const ojson& in_use) {
    try {
        return tandrel::setup_cli::load_agent_credentials(settings);
    } catch (const std::exception& e) {
        log()->warn("no se pudieron leer las credenciales: {}", e.what());
        return in_use;
    }
}

int run(const Config& config) { return run(config, Seams{}); }

int run(const Config& config, Seams seams) {
    base::keep_memory_compact();
    tandrel::wireguard::keep_parsed_files(false);
    // Only empty seams get the real implementation, so a caller may replace just some of them.
    if (!seams.make_agent) seams.make_agent = [](const Config& c) { return std::make_unique<HeadlessAgent>(c); };
    if (!seams.sleep)
        seams.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    if (!seams.disable_autostart) seams.disable_autostart = [] { autostart::disable(); };
    const double wait_for_lock = pause_setting(config, "wait_for_lock", WAIT_FOR_LOCK);
    const double serving_check = pause_setting(config, "serving_check", SERVING_CHECK);

    tc::Settings settings = agent_settings(config);
    std::optional<ojson> creds;
    // Unlike in the loop, there is nothing to fall back on here: a read error leaves creds empty
    // and ends with status 2.
    try {
        creds = tandrel::setup_cli::load_agent_credentials(settings);
    } catch (const std::exception& e) {
        log()->warn("no se pudieron leer las credenciales: {}", e.what());
    }
    if (!creds) {
        log()->error("No hay credenciales guardadas: abre la app e inicia sesion una vez.");
        return 2;
    }

    std::unique_ptr<HeadlessAgent> agent = seams.make_agent(config);
    StopSignals signals;
    RunLock lock(settings.data_dir(), SERVICE);
    log()->info("Agente de Ovrin Server en marcha (sin interfaz).");

    int status = 0;
    try {
        while (!stop_requested.load()) {
            if (agent->retirado()) {
                log()->warn(
                    "Ovrin dice que este equipo ya no es el servidor de la cuenta: el agente se para y deja de "
                    "arrancar con el sistema.");
                // Services first, then the lock, then autostart: if disabling autostart throws,
                // nothing is being served any more and the status becomes 1.
                agent->stop();
                lock.release();
                seams.disable_autostart();
                break;
            }
            std::optional<ojson> now = _credenciales_en_disco(settings, *creds);
            if (!now) {
                log()->info("Se ha cerrado la sesion en este equipo: el agente se retira.");
                break;
            }
            if (!same_credentials(*now, *creds)) {
                log()->info("Han cambiado las credenciales: se arranca con las nuevas.");
                // Stopping makes running() false, so the lock branch below starts the agent again
                // in this same round, with the new credentials.
                agent->stop();
                creds = std::move(now);
            }
            // Asked on every round, also while serving. Without the lock the loop goes on waiting,
            // and serves again once acquire succeeds.
            if (lock.acquire()) {
                if (!agent->running()) agent->start(*creds);
            } else if (agent->running()) {
                log()->info("La aplicacion ha tomado el relevo; se paran los servicios.");
                agent->stop();
            }
            // A stop request does not cut the pause short: the loop ends at its next check.
            seams.sleep(agent->running() ? serving_check : wait_for_lock);
        }
    } catch (const std::exception& e) {
        // An exception from start also lands here: the agent ends with status 1 and does not
        // retry.
        log()->error("El agente se detiene por un error: {}", e.what());
        status = 1;
    }
    // Reached from every way out of the loop; after the branches that already stopped the agent it
    // has no further effect.
    agent->stop();
    lock.release();
    if (status == 0) log()->info("Agente detenido.");
    return status;
}

}  // namespace ovrin::shell::agent_service
