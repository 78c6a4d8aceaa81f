#include "tandrel/relay/relay_mode.h"

#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/websocket/check_router_public_ip.h"

#include <algorithm>
#include <chrono>

namespace ovrin::tandrel::relay_mode {

namespace fs = std::filesystem;

const std::vector<std::string> BLOCKED = {CGNAT, NO_UPNP, WAN_DIFF, UPNP_NO_PORT};

namespace {

base::Logger log() { return base::logger("tandrel.relay_mode"); }

std::string classification_of(const ojson& diag) {
    return diag.is_object() && diag.contains("classification") && diag["classification"].is_string()
               ? diag["classification"].get<std::string>()
               : std::string();
}

// Python-style text of a flag in a log line.
std::string flag_text(const ojson& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

bool has_endpoint(const ojson& info) {
    return info.is_object() && !base::trim(base::string_member(info, "endpoint")).empty();
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool needs_relay(const ojson& diag) {
    if (!diag.is_object() || diag.empty()) return false;
    if (diag.contains("host_public_ip") && base::truthy(diag["host_public_ip"])) return false;
    std::string c = classification_of(diag);
    return std::find(BLOCKED.begin(), BLOCKED.end(), c) != BLOCKED.end();
}

std::string relay_reason(const ojson& diag) {
    std::string c = classification_of(diag);
    if (c == CGNAT) return "the router has no public IP of its own (CGNAT)";
    if (c == NO_UPNP) return "could not open the port on the router (no UPnP)";
    if (c == WAN_DIFF) return "there is another NAT above the router (the ISP)";
    if (c == UPNP_NO_PORT) return "the router does not allow opening the port via UPnP";
    return "the network does not accept incoming connections";
}

std::optional<std::string> equipo_ajeno(const config::Settings& settings, const ojson& provisioning) {
    std::string registered = base::trim(base::string_member(provisioning, "device_id"));
    if (registered.empty()) return std::nullopt;
    std::string mine;
    try {
        mine = base::trim(settings.device_id());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (mine.empty() || mine == registered) return std::nullopt;
    return registered;
}

// ---- RelayCoordinator ------------------------------------------------------

RelayCoordinator::RelayCoordinator(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                   std::shared_ptr<RelayApi> api, OnChange on_change, PortStatus port_status,
                                   OnReplaced on_replaced, Seams seams, relay::TunnelOps ops)
    : settings_(settings),
      tunnel_(settings, std::move(backend), std::move(ops)),
      api_(std::move(api)),
      on_change_(std::move(on_change)),
      port_status_(std::move(port_status)),
      on_replaced_(std::move(on_replaced)),
      seams_(std::move(seams)) {
    if (!seams_.diagnose) seams_.diagnose = [s = settings_] { return websocket::diagnose(s).to_json(); };
    if (!seams_.now) seams_.now = steady_seconds;
}

std::string RelayCoordinator::mode() const {
    std::lock_guard lock(state_mu_);
    return mode_.value_or(DIRECT);
}
std::optional<ojson> RelayCoordinator::relay_info() const {
    std::lock_guard lock(state_mu_);
    return relay_info_;
}
std::optional<ojson> RelayCoordinator::last_diagnose() const {
    std::lock_guard lock(state_mu_);
    return last_diagnose_;
}
std::optional<std::string> RelayCoordinator::last_error() const {
    std::lock_guard lock(state_mu_);
    return last_error_;
}
ojson RelayCoordinator::plan() const {
    std::lock_guard lock(state_mu_);
    return plan_;
}

bool RelayCoordinator::plan_excludes_relay() const {
    ojson p = plan();
    return p.is_object() && !p.empty() && p.contains("relay") && p["relay"].is_boolean() && !p["relay"].get<bool>();
}

bool RelayCoordinator::enabled() const {
    if (plan_excludes_relay()) return false;
    return base::truthy(settings_.get({"relay", "enabled"}, true));
}

bool RelayCoordinator::auto_direct() const { return base::truthy(settings_.get({"relay", "auto_direct"}, false)); }

bool RelayCoordinator::in_relay() const { return mode() == RELAY; }

void RelayCoordinator::set_error(const std::string& e) {
    std::lock_guard lock(state_mu_);
    last_error_ = e;
}

void RelayCoordinator::notify_change(const Lines& lines) {
    if (!on_change_) return;
    try {
        on_change_(mode(), lines);
    } catch (const std::exception& e) {
        log()->error("on_change failed: {}", e.what());
    }
}

ojson RelayCoordinator::port_corrected(ojson diag) {
    // The diagnosis looks only at addresses; a router that answers UPnP may still
    // refuse every mapping.
    if (classification_of(diag) != PUBLIC_ROUTER || !port_status_) return diag;
    std::optional<ojson> result;
    try {
        result = port_status_();
    } catch (const std::exception& e) {
        log()->warn("could not read port status: {}", e.what());
        return diag;
    }
    if (!result || !result->is_object()) return diag;
    const ojson& r = *result;
    bool router = r.contains("router") && base::truthy(r["router"]);
    bool opened = r.contains("opened") && r["opened"].is_array() && !r["opened"].empty();
    bool errors = r.contains("errors") && r["errors"].is_array() && !r["errors"].empty();
    if (!router || opened || !errors) return diag;
    diag["classification"] = UPNP_NO_PORT;
    if (!diag.contains("notes") || !diag["notes"].is_array()) diag["notes"] = ojson::array();
    diag["notes"].push_back(
        "The router has a public IP and answers UPnP, but refuses to open the port. Nobody can connect from "
        "outside: a relay is needed.");
    return diag;
}

ojson RelayCoordinator::check_network(double max_age) {
    std::lock_guard op(op_mu_);
    double now = seams_.now();
    {
        std::lock_guard lock(state_mu_);
        if (max_age > 0 && last_diagnose_ && now - diagnose_time_ < max_age) return *last_diagnose_;
    }
    ojson diag = port_corrected(seams_.diagnose());
    std::lock_guard lock(state_mu_);
    last_diagnose_ = diag;
    diagnose_time_ = seams_.now();
    return diag;
}

bool RelayCoordinator::needs_relay_confirmed(const ojson& diag) {
    if (!needs_relay(diag)) return false;
    if (classification_of(diag) != NO_UPNP) return true;
    // UPnP discovery sometimes just times out: ask once more before acting.
    log()->info("no UPnP response; re-running diagnostics before requesting a relay");
    return needs_relay(check_network(0));
}

ojson RelayCoordinator::confirmar_clave(const ojson& info) {
    // The relay knows this machine only by the key it was first given; if the
    // key changed since, the relay keeps waiting for the old one and nothing
    // shows anywhere. Registering again keeps the port and tunnel address.
    if (!api_) return info;
    ojson answer;
    try {
        answer = api_->relay_enable(tunnel_.public_key());
    } catch (const std::exception& e) {
        set_error(e.what());
        log()->warn("could not confirm this machine's key with the relay: {}", e.what());
        return info;
    }
    if (has_endpoint(answer)) return answer;
    log()->warn("backend returned no relay data; using the saved data");
    return info;
}

Lines RelayCoordinator::go_relay(const ojson& info) {
    Lines lines;
    try {
        lines = tunnel_.enable(info);
    } catch (const std::exception& e) {
        set_error(e.what());
        log()->error("could not bring up the relay tunnel: {}", e.what());
        return {std::string("Could not bring up the relay tunnel: ") + e.what()};
    }
    {
        std::lock_guard lock(state_mu_);
        mode_ = RELAY;
        relay_info_ = info;
        last_error_.reset();
        raised_at_ = seams_.now();
    }
    notify_change(lines);
    return lines;
}

// Direct service also takes the tunnel file away: a host started later (the
// background agent, the notify command) reads its presence as relay mode and
// would raise a tunnel to a port the backend has released. The key stays, so a
// later relay request registers the same one.
void RelayCoordinator::forget_tunnel_file() {
    std::error_code ec;
    fs::remove(tunnel_.conf_path(), ec);
    if (ec) log()->warn("could not delete {}: {}", tunnel_.conf_path().string(), ec.message());
}

Lines RelayCoordinator::go_direct(bool quiet) {
    Lines lines;
    try {
        lines = tunnel_.disable();
        forget_tunnel_file();
    } catch (const std::exception& e) {
        set_error(e.what());
        lines = {std::string("Could not stop the relay tunnel: ") + e.what()};
    }
    if (!lines.empty() && !quiet) lines.push_back("Clients connect directly to your connection again.");
    {
        std::lock_guard lock(state_mu_);
        mode_ = DIRECT;
        relay_info_.reset();
    }
    notify_change(lines);
    return lines;
}

Lines RelayCoordinator::retirarse(const std::string& other) {
    log()->warn("this machine is no longer the account's server (now served by {}): stepping down", other);
    Lines lines = {"This machine no longer hosts your Ovrin server: another one does now. Stopping serving here."};
    std::error_code ec;
    if (in_relay() || fs::exists(tunnel_.conf_path(), ec)) {
        try {
            Lines more = tunnel_.disable();
            lines.insert(lines.end(), more.begin(), more.end());
            forget_tunnel_file();
        } catch (const std::exception& e) {
            lines.push_back(std::string("Could not bring down the relay tunnel: ") + e.what());
        }
    }
    {
        std::lock_guard lock(state_mu_);
        mode_ = DIRECT;
        relay_info_.reset();
        raised_at_.reset();
    }
    if (on_replaced_) {
        try {
            on_replaced_(other);
        } catch (const std::exception& e) {
            log()->error("on_replaced failed: {}", e.what());
        }
    }
    notify_change(lines);
    return lines;
}

Lines RelayCoordinator::apply(const ojson& provisioning) {
    std::lock_guard op(op_mu_);
    if (auto other = equipo_ajeno(settings_, provisioning)) return retirarse(*other);
    if (provisioning.contains("plan") && provisioning["plan"].is_object()) {
        std::lock_guard lock(state_mu_);
        plan_ = provisioning["plan"];
    }
    if (tunnel_.ensure_key_for(base::string_member(provisioning, "device_token")))
        log()->warn("relay tunnel key discarded: it was not provably this server's");
    const ojson relay = provisioning.contains("relay") ? provisioning["relay"] : ojson(nullptr);
    if (base::string_member(provisioning, "mode") == RELAY && relay.is_object() && !relay.empty())
        return go_relay(confirmar_clave(relay));
    if (!enabled()) return go_direct(true);
    ojson diag = check_network(FRESH_ENOUGH);
    if (needs_relay_confirmed(diag)) return request_relay(last_diagnose());
    return go_direct(false);
}

Lines RelayCoordinator::request_relay(const std::optional<ojson>& diag) {
    std::lock_guard op(op_mu_);
    ojson basis = diag ? *diag : last_diagnose().value_or(ojson(nullptr));
    Lines lines = {"Enabling relay mode: " + relay_reason(basis) + "."};
    if (!api_) {
        lines.push_back("This service cannot request the relay; do it from the app.");
        return lines;
    }
    ojson answer;
    try {
        answer = api_->relay_enable(tunnel_.public_key());
    } catch (const std::exception& e) {
        set_error(e.what());
        lines.push_back(std::string("Could not enable relay mode: ") + e.what());
        return lines;
    }
    if (!has_endpoint(answer)) {
        set_error("the backend returned no relay data");
        lines.push_back("The backend returned no relay data.");
        return lines;
    }
    Lines more = go_relay(answer);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

Lines RelayCoordinator::release_relay() {
    std::lock_guard op(op_mu_);
    if (!api_) return go_direct(false);
    Lines lines;
    try {
        api_->relay_disable();
        lines.push_back("Port released on the relay.");
    } catch (const std::exception& e) {
        set_error(e.what());
        lines.push_back(std::string("Could not notify the backend: ") + e.what());
    }
    Lines more = go_direct(false);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

Lines RelayCoordinator::reevaluate() {
    std::lock_guard op(op_mu_);
    ojson diag = check_network(FRESH_ENOUGH);
    bool relayed = in_relay();
    bool need = relayed ? needs_relay(diag) : needs_relay_confirmed(diag);
    if (need && !enabled()) return {"The network does not accept incoming connections and the plan does not include relay."};
    if (need && relayed) {
        if (!tunnel_.ops().is_up(relay::INTERFACE)) {
            if (auto info = relay_info()) return go_relay(*info);
            try {
                if (tunnel_.ensure_up()) return {"Relay tunnel brought back up."};
            } catch (const std::exception& e) {
                set_error(e.what());
                return {std::string("Could not bring up the relay tunnel: ") + e.what()};
            }
        }
        return {"The network still needs the relay."};
    }
    if (need) return request_relay(diag);
    if (!relayed) return {"The network accepts direct connections; already serving that way."};
    if (!api_) return {"The network accepts direct connections, but this service cannot notify the backend: open the app."};
    return release_relay();
}

Lines RelayCoordinator::handle_plan(const ojson& msg) {
    std::lock_guard op(op_mu_);
    if (!msg.is_object() || !msg.contains("plan") || !msg["plan"].is_object()) return {};
    bool was = enabled();
    const ojson& plan = msg["plan"];
    {
        std::lock_guard lock(state_mu_);
        plan_ = plan;
    }
    log()->info("plan updated: {} (relay={})", flag_text(plan.contains("name") ? plan["name"] : ojson(nullptr)),
                flag_text(plan.contains("relay") ? plan["relay"] : ojson(nullptr)));
    // A downgrade needs nothing here: the backend releases the port and sends a relay order.
    if (!was && enabled() && !in_relay()) return reevaluate();
    return {};
}

Lines RelayCoordinator::handle_order(const ojson& msg) {
    std::lock_guard op(op_mu_);
    std::string action = base::string_member(msg, "action");
    if (action.empty()) action = "reconfigure";
    log()->info("relay command received: {}", action);
    if (action == "disable" || action == "direct") return go_direct(false);
    const ojson relay = msg.is_object() && msg.contains("relay") ? msg["relay"] : ojson(nullptr);
    if (!relay.is_object() || relay.empty()) return refresh(action);
    // Followed as sent, so a machine without a user session follows a relay
    // rotation made at the backend.
    return go_relay(relay);
}

Lines RelayCoordinator::refresh(const std::string& action) {
    std::lock_guard op(op_mu_);
    log()->info("reconfiguring connection mode ({})", action);
    if (!api_) {
        set_error("no session to query the backend");
        return {"The backend cannot be queried from this service."};
    }
    ojson provisioning;
    try {
        provisioning = api_->provisioning();
    } catch (const std::exception& e) {
        set_error(e.what());
        return {std::string("Could not query the backend: ") + e.what()};
    }
    return apply(provisioning);
}

std::string RelayCoordinator::adopt() {
    std::lock_guard op(op_mu_);
    std::error_code ec;
    std::string m = fs::exists(tunnel_.conf_path(), ec) ? RELAY : DIRECT;
    std::lock_guard lock(state_mu_);
    mode_ = m;
    return m;
}

Lines RelayCoordinator::pausar() {
    std::lock_guard op(op_mu_);
    return tunnel_.pausar();
}

void RelayCoordinator::pedir_revision(const std::string& motivo) {
    if (!motivo.empty()) log()->info("connection mode re-check requested: {}", motivo);
    recheck_ = true;
}

bool RelayCoordinator::tunel_mudo() {
    ojson st = tunnel_.status();
    if (st.contains("online") && base::truthy(st["online"])) return false;
    if (!(st.contains("up") && base::truthy(st["up"]))) return true;
    std::optional<double> raised;
    {
        std::lock_guard lock(state_mu_);
        raised = raised_at_;
    }
    // A tunnel adopted from disk has no known start: without a handshake it is silent.
    return !raised || seams_.now() - *raised >= GRACIA_SALUDO;
}

Lines RelayCoordinator::watchdog() {
    std::lock_guard op(op_mu_);
    Lines lines;
    if (in_relay()) {
        if (tunel_mudo()) {
            log()->warn("relay tunnel has had no handshake for {} s: the relay may not know this key. Registering it "
                        "again.",
                        GRACIA_SALUDO);
            if (auto info = relay_info()) {
                ojson confirmed = confirmar_clave(*info);
                Lines more = tunnel_.enable(confirmed);  // a failure goes to the service, which logs it
                lines.insert(lines.end(), more.begin(), more.end());
                std::lock_guard lock(state_mu_);
                relay_info_ = confirmed;
                raised_at_ = seams_.now();
            } else if (tunnel_.ensure_up()) {
                lines.push_back("Relay tunnel brought back up.");
                std::lock_guard lock(state_mu_);
                raised_at_ = seams_.now();
            }
        }
        if (!api_) return lines;
        if (needs_relay(check_network(0))) {
            direct_streak_ = 0;
            return lines;
        }
        if (++direct_streak_ < CONFIRM_TICKS) return lines;
        if (!auto_direct()) {
            // The streak stays, so the line comes at every further check.
            lines.push_back("The router now accepts direct connections. The relay stays active: switching modes "
                            "would force clients to download their configuration again.");
            return lines;
        }
        direct_streak_ = 0;
        Lines more = release_relay();
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    }
    bool recheck = recheck_.exchange(false);
    if (!enabled() || !api_) return lines;
    ojson diag = check_network(0);
    if (!needs_relay(diag)) {
        blocked_streak_ = 0;
        return lines;
    }
    if (recheck && needs_relay_confirmed(diag)) {
        blocked_streak_ = 0;
        return request_relay(last_diagnose());
    }
    if (++blocked_streak_ < CONFIRM_TICKS) return lines;
    blocked_streak_ = 0;
    return request_relay(diag);
}

ojson RelayCoordinator::status() {
    ojson st = tunnel_.status();
    std::lock_guard lock(state_mu_);
    st["mode"] = mode_.value_or(DIRECT);
    st["relay_name"] = relay_info_ && relay_info_->contains("name") ? (*relay_info_)["name"] : ojson(nullptr);
    std::string ce = relay_info_ ? base::string_member(*relay_info_, "client_endpoint") : "";
    st["client_endpoint"] = ce.empty() ? ojson(nullptr) : ojson(ce);
    return st;
}

// ---- RelayService ----------------------------------------------------------

RelayService::RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval)
    : service::ThreadService("relay", interval), coordinator_(std::move(coordinator)) {}

RelayService::~RelayService() { stop(); }

void RelayService::tick() { report(coordinator_->watchdog()); }

void RelayService::report(const Lines& lines) {
    for (const auto& line : lines) log()->info("[relay] {}", line);
}

}  // namespace ovrin::tandrel::relay_mode
