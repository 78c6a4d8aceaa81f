/*
 * Keeps the account served without a window by repeating one round until something ends it. run()
 * loads the saved credentials; each round then looks for a withdrawal, rereads the credentials,
 * asks for the run lock, starts or stops a HeadlessAgent to match, and pauses. HeadlessAgent wraps
 * one AgentRuntime, created by start() and destroyed by stop(), so a restart builds fresh
 * services. Two atomic flags bring news from outside the loop: stop_requested from the signal
 * handler and the withdrawn flag from the backend channels.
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
#include "tandrel/relay/relay_mode.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/main.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/runtime/agent_runtime.h"

namespace ovrin::shell::agent_service {

namespace tc = tandrel::config;

namespace {

base::Logger log() { return base::logger("agent_service"); }

// Set by the interrupt and termination signals; read by the loop.
std::atomic<bool> stop_requested{false};

// Does no more than store to an atomic flag, because a signal can interrupt the program at any
// point, where logging, locking or allocating is not allowed.
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// Installs the handlers for the life of the object and puts the previous ones back.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in: a signal that arrives once they are installed is not
        // wiped out, and a request left from an earlier run in this process does not end this one.
        stop_requested.store(false);
        for (int sig : {SIGINT, SIGTERM}) {
            auto previous = std::signal(sig, on_stop_signal);
            if (previous != SIG_ERR) installed_.push_back({sig, previous});  // else: skipped on this platform
        }
    }
    ~StopSignals() {
        for (auto [sig, previous] : installed_) std::signal(sig, previous);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    // Holds only signals whose handler was really replaced, so the destructor restores nothing it
    // did not change.
    std::vector<std::pair<int, void (*)(int)>> installed_;
};

// A pause from config.ini, or the built-in one when missing or not a positive number.
double pause_setting(const Config& config, const char* key, double dflt) {
    // Surrounding blanks are trimmed before the number is read; "0" and "-5" fail the test for a
    // positive value and give dflt, so the loop cannot spin without a pause.
    auto raw = config.values().raw("agent", key);
    if (!raw) return dflt;
    auto v = base::decimal_number(base::trim(*raw));
    return v && *v > 0 ? *v : dflt;
}

// Credentials are the same when every member is, wherever the file puts it.
bool same_credentials(const ojson& a, const ojson& b) { return nlohmann::json(a) == nlohmann::json(b); }

}  // namespace

tc::Settings agent_settings(const Config& config) { return tc::Settings(config.agent_overrides()); }

HeadlessAgent::HeadlessAgent(const Config& config) : config_(config), settings_(agent_settings(config)) {}

HeadlessAgent::~HeadlessAgent() {
    try {
        // Inside a destructor this virtual call reaches HeadlessAgent's own stop(), not a
        // subclass's override.
        stop();
    } catch (...) {
        // stop() logs its own failures; a destructor must not throw
    }
}

void HeadlessAgent::start(const ojson& credentials) {
    stop();
    // Stored in the member before any service starts: if a later step throws, run() catches the
    // error and its closing stop() still finds the partly started runtime.
    runtime_ = std::make_unique<tandrel::runtime::AgentRuntime>(settings_, nullptr, log());
    auto& agent = *runtime_;

    agent.start_upnp(settings_.upnp_conf(), static_cast<double>(config_.upnp_interval()));
    log()->info("UPnP en marcha, renovando cada {} s", config_.upnp_interval());

    // No user session here: the coordinator follows the backend's relay orders
    // but never asks for a relay itself.
    agent.make_coordinator();
    agent.adopt_disk_mode("Este equipo sirve a traves de un relay; se mantiene el tunel.");

    std::optional<std::string> ws_token;
    // An empty ws_token is passed on as nullopt, not as an empty token.
    if (std::string ws = base::string_member(credentials, "ws_token"); !ws.empty()) ws_token = ws;
    tandrel::websocket::ChannelHooks hooks;
    // The hook copies the shared pointer instead of capturing this, so it can still set the flag
    // after this object is gone. Neither start() nor stop() clears the flag: a withdrawal lasts
    // for the object's life.
    hooks.on_unlinked = [flag = withdrawn_] { flag->store(true); };
    std::string email = base::string_member(credentials, "email");
    agent.build_channels(base::string_member(credentials, "device_token"), email, ws_token, std::move(hooks));

    agent.start_channels();
    agent.start_checker();
    log()->info("Agente conectado con {} como {}", settings_.backend_host(), email);
}

void HeadlessAgent::stop() {
    // Makes repeated calls harmless; start(), the loop in run() and the destructor all call stop()
    // without checking first.
    if (!runtime_) return;
    runtime_->stop();
    runtime_.reset();
}

bool HeadlessAgent::running() const { return runtime_ && runtime_->running(); }

std::optional<ojson> _credenciales_en_disco(const tc::Settings& settings, const ojson& in_use) {
    try {
        return tandrel::credentials::load_agent_credentials(settings);
    } catch (const std::exception& e) {
        log()->warn("no se pudieron leer las credenciales: {}", e.what());
        return in_use;
    }
}

int run(const Config& config) { return run(config, Seams{}); }

int run(const Config& config, Seams seams) {
    base::keep_memory_compact();
    tandrel::wireguard::keep_parsed_files(false);
    // Only empty members get a default, so a caller can replace one and keep the real behaviour of
    // the others.
    if (!seams.make_agent) seams.make_agent = [](const Config& c) { return std::make_unique<HeadlessAgent>(c); };
    if (!seams.sleep)
        seams.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    if (!seams.disable_autostart) seams.disable_autostart = [] { autostart::disable(); };
    const double wait_for_lock = pause_setting(config, "wait_for_lock", WAIT_FOR_LOCK);
    const double serving_check = pause_setting(config, "serving_check", SERVING_CHECK);

    tc::Settings settings = agent_settings(config);
    std::optional<ojson> creds;
    try {
        creds = tandrel::credentials::load_agent_credentials(settings);
    } catch (const std::exception& e) {
        log()->warn("no se pudieron leer las credenciales: {}", e.what());
    }
    // A file that cannot be read at startup ends like a missing one, since there are no
    // credentials in use yet to fall back on, as there are inside the loop.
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
            // Tested before the credentials and the lock, so a withdrawn machine is not started
            // again in the same round.
            if (agent->withdrawn()) {
                log()->warn(
                    "Ovrin dice que este equipo ya no es el servidor de la cuenta: el agente se para y deja de "
                    "arrancar con el sistema.");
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
            // The agent stopped here is started again below in the same round with the new
            // credentials, provided the lock is obtained.
            if (!same_credentials(*now, *creds)) {
                log()->info("Han cambiado las credenciales: se arranca con las nuevas.");
                agent->stop();
                creds = std::move(now);
            }
            // Asked for in each round, even while serving: a false answer while the agent runs is
            // how the loop learns that it must stand aside. It then asks again after
            // wait_for_lock.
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
        log()->error("El agente se detiene por un error: {}", e.what());
        status = 1;
    }
    // Reached from each break, from a stop request and from a caught error; the services stop
    // before the lock is given up, so its next holder does not run beside them.
    agent->stop();
    lock.release();
    if (status == 0) log()->info("Agente detenido.");
    return status;
}

}  // namespace ovrin::shell::agent_service
