#include "integration/agent.h"

#include <exception>
#include <utility>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "integration/agent_internal.h"
#include "integration/agent_texts.h"
#include "tandrel/transport/connection.h"
#include "tandrel/system/netinfo.h"
#include "tandrel/relay/relay_mode.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/runtime/agent_runtime.h"
#include "tandrel/websocket/check_router_public_ip.h"
#include "tandrel/websocket/main.h"
#include "tandrel/websocket/ovrin_manager.h"

namespace ovrin::integration {

namespace tc = tandrel::config;
namespace relay_mode = tandrel::relay_mode;
namespace ws = tandrel::websocket;
using shell::i18n::t;

base::Logger agent_log() { return base::logger("integration.agent"); }

// Both sides of the account comparison in the constructor pass through here, so case and outer
// blanks do not make two accounts of one.
std::string normal_email(const std::string& email) { return base::lower(base::trim(email)); }

namespace {

void log_lines(const char* tag, const AgentController::Lines& lines) {
    for (const auto& line : lines) agent_log()->info("[{}] {}", tag, line);
}

void append(AgentController::Lines& to, const AgentController::Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

tc::Settings settings_for(const shell::Config& config, const ojson& extra) {
    ojson data = config.agent_overrides();
    // `extra` goes in last, on top of the overrides that come from the app's configuration.
    if (extra.is_object() && !extra.empty()) tc::deep_update(data, extra);
    return tc::Settings(std::move(data));
}

// Fills only the seams left empty, so a caller can replace one and keep the real behaviour of the
// rest. The backend is not handled here; the constructor picks its fallback because that needs the
// finished settings.
AgentSeams with_defaults(AgentSeams s) {
    if (!s.public_ip_on_host)
        s.public_ip_on_host = [](const tc::Settings& settings) {
            return ws::host_public_ip(settings, ws::get_external_ip(settings));
        };
    if (!s.allow_port) s.allow_port = [](int port) { return tandrel::firewall::allow(port); };
    if (!s.read_link) s.read_link = [] { return tandrel::netinfo::to_json(tandrel::netinfo::link_info()); };
    if (!s.now) s.now = [] { return std::chrono::steady_clock::now(); };
    if (!s.release_ports)
        s.release_ports = [](const tc::Settings& settings, const fs::path& file) {
            return tandrel::upnp::release_ports(settings, file);
        };
    return s;
}

// The account's client names when the record carries a list (possibly empty).
std::optional<std::vector<std::string>> client_names(const ojson& provisioning) {
    if (!provisioning.is_object() || !provisioning.contains("clients") || provisioning["clients"].is_null())
        return std::nullopt;
    const ojson& list = provisioning["clients"];
    if (!list.is_array()) {
        agent_log()->warn("la lista de clientes de la cuenta no es una lista: se ignora");
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& n : list) {
        if (n.is_string()) names.push_back(n.get<std::string>());
        else agent_log()->warn("la lista de clientes de la cuenta trae un nombre que no es texto: se ignora");
    }
    return names;
}

}  // namespace

// ---- hooks ------------------------------------------------------------------

std::shared_ptr<relay_mode::RelayCoordinator> AgentController::Hooks::coordinator() {
    // Hands out a shared copy, so the object stays alive for the caller even if stop() empties the
    // slot meanwhile.
    std::lock_guard lk(mu);
    return relay;
}

std::shared_ptr<RelayWatch> AgentController::Hooks::relay_watch() {
    std::lock_guard lk(mu);
    return watch;
}

void AgentController::Hooks::upnp_change(const tandrel::upnp::ApplyResult& result) {
    // stop() empties the slot before it stops the UPnP service, so a late result ends here.
    auto c = coordinator();
    if (!c) return;
    // Only a note and a wake-up here: the decision is the watch's, on its own thread.
    c->pedir_revision(result.router ? "the router answers UPnP again" : "the router stopped answering UPnP");
    if (auto w = relay_watch()) w->trigger();
}

void AgentController::Hooks::replaced(const std::string& other) {
    agent_log()->warn("este equipo ya no sirve la cuenta; ahora la sirve {}", other.empty() ? "(sin nombre)" : other);
    OnReplaced hook;
    {
        // The callback is copied under the mutex and called after it is released, so it may itself
        // call set_on_replaced() or stop(), which take the same mutex.
        std::lock_guard lk(mu);
        hook = on_replaced;
    }
    if (!hook) {
        agent_log()->warn("nadie en la app atiende el relevo: WireGuard sigue en marcha aqui");
        return;
    }
    try {
        hook(other);
    } catch (const std::exception& e) {
        agent_log()->error("on_replaced failed: {}", e.what());
    }
}

void AgentController::Hooks::relay_order(const ojson& msg) {
    try {
        // The summary is taken after handle_order(), so it describes the mode the order led to. It
        // is pushed from inside the callback, which is why the callback returns no lines of its
        // own.
        tell([&](relay_mode::RelayCoordinator& c) {
            log_lines("relay", c.handle_order(msg));
            lines->push(mode_summary(&c));
            return Lines{};
        });
    } catch (const std::exception& e) {
        agent_log()->warn("orden de relay: {}", e.what());
    }
}

void AgentController::Hooks::plan_order(const ojson& msg) {
    try {
        tell([&](relay_mode::RelayCoordinator& c) {
            log_lines("relay", c.handle_plan(msg));
            // The plan line comes first and the resulting mode after it, pushed together as one
            // batch.
            Lines out = {plan_changed_line(msg)};
            append(out, mode_summary(&c));
            lines->push(out);
            return Lines{};
        });
    } catch (const std::exception& e) {
        agent_log()->warn("cambio de plan: {}", e.what());
    }
}

// These forwarders run the same handlers that the service callbacks reach through their weak
// pointers.
void AgentController::_on_upnp_change(const tandrel::upnp::ApplyResult& result) { hooks_->upnp_change(result); }
void AgentController::_on_replaced(const std::string& other) { hooks_->replaced(other); }
void AgentController::_on_relay_order(const ojson& msg) { hooks_->relay_order(msg); }
void AgentController::_on_plan_order(const ojson& msg) { hooks_->plan_order(msg); }

void AgentController::set_on_replaced(OnReplaced hook) {
    std::lock_guard lk(hooks_->mu);
    hooks_->on_replaced = std::move(hook);
}

// ---- life -------------------------------------------------------------------

AgentController::AgentController(shell::Config config, std::shared_ptr<auth::AuthClient> auth, AgentSeams seams)
    : config_(std::move(config)),
      auth_(std::move(auth)),
      seams_(with_defaults(std::move(seams))),
      settings_(settings_for(config_, seams_.settings)),
      backend_(seams_.backend ? seams_.backend : tandrel::wireguard::get_backend(settings_)),
      hooks_(std::make_shared<Hooks>()),
      lock_(settings_.data_dir(), shell::APP) {
    hooks_->lines = lines_;
    // The clients on disk are this account's only when the saved credentials say so.
    std::optional<std::set<std::string>> remembered = std::set<std::string>{};
    if (auto creds = saved_credentials();
        creds && normal_email(base::member_text(*creds, "email")) == signed_in_email()) {
        auto it = creds->find("clients");
        if (it == creds->end() || !it->is_array()) {
            remembered.reset();
        } else {
            for (const auto& n : *it) remembered->insert(n.is_string() ? n.get<std::string>() : n.dump());
        }
    }
    account_clients_ = std::move(remembered);
}

AgentController::~AgentController() {
    try {
        stop();
    } catch (...) {
        // stop() logs its own failures; a destructor must not throw
    }
}

std::string AgentController::device_id() const { return settings_.device_id(); }

bool AgentController::running() const {
    std::lock_guard lk(mu_);
    return runtime_ && runtime_->running();
}

std::shared_ptr<relay_mode::RelayCoordinator> AgentController::coordinator() const { return hooks_->coordinator(); }

std::shared_ptr<const RelayWatch> AgentController::relay_watch() const { return hooks_->relay_watch(); }

std::optional<ojson> AgentController::provisioning() const {
    std::lock_guard lk(mu_);
    return provisioning_;
}

std::optional<std::set<std::string>> AgentController::account_clients() const {
    std::lock_guard lk(mu_);
    return account_clients_;
}

std::string AgentController::signed_in_email() const {
    if (!auth_) return "";
    ojson user = auth_->user();
    std::string email = base::member_text(user, "email");
    if (email.empty()) email = base::member_text(user, "username");
    return normal_email(email);
}

bool AgentController::decide_no_nat() {
    bool own = false;
    try {
        // Called without mu_, since the default asks for the external address and could hold up
        // every reader of the state. A failure leaves `own` false, so start() goes on to use UPnP.
        own = seams_.public_ip_on_host(settings_);
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudo ver si la IP publica es de este equipo: {}", e.what());
    }
    std::lock_guard lk(mu_);
    no_nat_ = own;
    return own;
}

AgentController::Lines AgentController::start(const ojson& provisioning) {
    // A stop() from now on, even one that waits for this lock, cuts this start
    // short; it then stops what was started.
    const unsigned asked = stop_asks_.load();
    std::lock_guard life(life_mu_);
    stop_services();
    // Nor does a stop wait for the lookups and uploads of this thread.
    tandrel::net::CallOff call_off([this, asked] { return stop_asked(asked); });
    {
        std::lock_guard lk(mu_);
        provisioning_ = provisioning;
    }
    // The app takes over even from a live background agent, which yields.
    lock_.acquire(true);
    auto names = client_names(provisioning);
    if (names) {
        std::lock_guard lk(mu_);
        account_clients_ = std::set<std::string>(names->begin(), names->end());
    }

    Lines lines;
    ojson upnp_config = provisioning.is_object() ? provisioning.value("upnp_config", ojson()) : ojson();
    fs::path port_file = write_upnp_yaml(upnp_config);
    // Where is for the program log; the activity log speaks the user's words.
    agent_log()->info("puertos del router guardados en {}", base::path_utf8(port_file));
    lines.push_back(t("agent.ports_saved"));
    save_credentials(provisioning);
    lines.push_back(open_firewall_port());

    std::weak_ptr<Hooks> weak = hooks_;
    bool no_nat = decide_no_nat();
    if (stop_asked(asked)) return lines;
    auto agent = std::make_shared<tandrel::runtime::AgentRuntime>(settings_, backend_, agent_log());
    {
        std::lock_guard lk(mu_);
        runtime_ = agent;
    }
    if (no_nat) {
        lines.push_back(t("agent.upnp_not_needed"));
    } else {
        long long interval = config_.upnp_interval();
        agent->start_upnp(port_file, static_cast<double>(interval), [weak](const tandrel::upnp::ApplyResult& r) {
            if (auto h = weak.lock()) h->upnp_change(r);
        });
        lines.push_back(t("agent.upnp_started", {{"interval", interval}}));
    }

    tandrel::runtime::RelayOptions relay;
    if (auth_) relay.account = std::make_shared<RelayApi>(auth_, config_, device_id());
    relay.on_replaced = [weak](const std::string& other) {
        if (auto h = weak.lock()) h->replaced(other);
    };
    relay.seams = seams_.relay;
    relay.tunnel_ops = seams_.tunnel_ops;
    auto coordinator = agent->make_coordinator(std::move(relay));
    {
        std::lock_guard lk(hooks_->mu);
        hooks_->relay = coordinator;
        hooks_->news = std::make_shared<ModeNews>(coordinator->mode());
    }

    ws::ChannelHooks hooks;
    hooks.on_relay_change = [weak](const ojson& msg) {
        if (auto h = weak.lock()) h->relay_order(msg);
    };
    hooks.on_plan_change = [weak](const ojson& msg) {
        if (auto h = weak.lock()) h->plan_order(msg);
    };
    hooks.on_unlinked = [weak] {
        if (auto h = weak.lock()) h->replaced("");
    };
    // estado.json then tells `ovrin status` how this machine serves while the app runs it.
    std::weak_ptr<relay_mode::RelayCoordinator> weak_coordinator = coordinator;
    hooks.relay_status = [weak_coordinator] {
        auto c = weak_coordinator.lock();
        return c ? c->status() : ojson::object();
    };
    std::optional<std::string> ws_token;
    if (std::string token = base::member_text(provisioning, "ws_token"); !token.empty()) ws_token = token;
    auto ctx = agent->build_channels(base::member_text(provisioning, "device_token"), base::member_text(provisioning, "email"), ws_token,
                                     std::move(hooks));
    if (seams_.prepare_context) seams_.prepare_context(*ctx);
    agent->start_channels();
    lines.push_back(t("agent.connecting", {{"host", settings_.backend_host()}}));

    if (stop_asked(asked)) return lines;
    append(lines, apply_connection_mode(provisioning));
    if (stop_asked(asked)) return lines;

    if (names) {
        auto stopping = [this, asked] { return stop_asked(asked); };
        ws::ClientSync rebuilt =
            ws::rehacer_clientes(*ctx, names, base::member_text(provisioning, "vpn_name"), stopping);
        log_lines("clientes", rebuilt.lines);
        if (rebuilt.stopped) return lines;
        // Devices of kept clients stay connected; only broken ones need a new import.
        if (!rebuilt.renewed.empty()) {
            std::string names_text;
            for (const auto& n : rebuilt.renewed) names_text += (names_text.empty() ? "" : ", ") + n;
            lines.push_back(t("agent.clients_new_keys", {{"names", names_text}}));
        }
    }
    {
        std::lock_guard lk(mu_);
        reconciled_ = true;
    }
    return lines;
}

void AgentController::stop() {
    ++stop_asks_;
    std::lock_guard life(life_mu_);
    stop_services();
}

void AgentController::stop_services() {
    std::lock_guard life(life_mu_);
    {
        std::lock_guard lk(hooks_->mu);
        hooks_->watch.reset();
        hooks_->relay.reset();
        hooks_->news.reset();
    }
    std::shared_ptr<tandrel::runtime::AgentRuntime> agent;
    {
        std::lock_guard lk(mu_);
        agent = std::move(runtime_);
        runtime_.reset();
    }
    if (agent) agent->stop();
    agent.reset();
    lock_.release();
}

// ---- connection mode and network ----------------------------------------------

AgentController::Lines AgentController::apply_connection_mode(const std::optional<ojson>& provisioning) {
    auto c = coordinator();
    if (!c) return {};
    ojson record = provisioning ? *provisioning : this->provisioning().value_or(ojson::object());
    Lines summary = hooks_->tell([&](relay_mode::RelayCoordinator& coord) {
        log_lines("relay", coord.apply(record));
        return mode_summary(&coord);
    });
    std::shared_ptr<RelayWatch> watch;
    {
        std::lock_guard lk(hooks_->mu);
        if (!hooks_->watch && hooks_->relay == c) {
            std::weak_ptr<relay_mode::RelayCoordinator> weak = c;
            hooks_->watch = std::make_shared<RelayWatch>(
                c, lines_, [weak] { return mode_summary(weak.lock().get()); }, hooks_->news);
            watch = hooks_->watch;
        }
    }
    if (watch) {
        std::shared_ptr<tandrel::runtime::AgentRuntime> agent;
        {
            std::lock_guard lk(mu_);
            agent = runtime_;
        }
        // Without a runtime (a stop came in between) the watch ends with this call.
        if (agent) agent->start_checker(watch, "RelayWatch");
    }
    return summary;
}

AgentController::Lines AgentController::connection_summary() const {
    auto c = coordinator();
    // The pointer is null while the agent is stopped, so mode_summary() has to accept null.
    return mode_summary(c.get());
}

AgentController::Lines AgentController::pause_serving() {
    auto c = coordinator();
    if (!c) return {};
    try {
        // Only the coordinator is told to pause; the watch, the notify service and UPnP are not
        // stopped here. A failure gives the same empty result as having no coordinator.
        return c->pausar();
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudo bajar el tunel al relay: {}", e.what());
        return {};
    }
}

AgentController::Lines AgentController::recheck_network() {
    {
        std::lock_guard lk(mu_);
        link_ = ojson::object();
        link_read_at_.reset();
    }
    decide_no_nat();
    std::shared_ptr<tandrel::runtime::AgentRuntime> agent;
    {
        std::lock_guard lk(mu_);
        agent = runtime_;
    }
    // The next status message then carries a fresh diagnosis.
    if (auto ctx = agent ? agent->context() : nullptr)
        ctx->update([](ws::ChannelState& st) { st.upnp.reset(); });
    return hooks_->tell([&](relay_mode::RelayCoordinator& c) {
        log_lines("relay", c.reevaluate());
        ojson diag = c.last_diagnose().value_or(ojson::object());
        Lines lines;
        if (auto line = network_line(diag, config_.listen_port())) lines.push_back(*line);
        if (relay_mode::needs_relay(diag) && c.plan_excludes_relay())
            lines.push_back(t("agent.relay_not_in_plan"));
        else
            append(lines, mode_summary(&c));
        return lines;
    });
}

std::string AgentController::open_firewall_port() {
    tandrel::firewall::Result result;
    try {
        // A standard exception becomes a line for the user instead of leaving this method, so
        // start() carries on without the firewall rule.
        result = seams_.allow_port(static_cast<int>(config_.listen_port()));
    } catch (const std::exception& e) {
        agent_log()->warn("cortafuegos: {}", e.what());
        return t("agent.firewall_error", {{"error", e}});
    }
    agent_log()->info("[cortafuegos] {}", tandrel::firewall::describe(result));
    return firewall_line(result);
}

}  // namespace ovrin::integration
