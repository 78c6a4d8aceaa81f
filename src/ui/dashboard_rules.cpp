/*
 * Turns a reading and the window's flow facts into plain values for the dashboard to display,
 * without touching a widget. situation() reduces the many flags to one Situation, and
 * dashboard_look() passes it to the helpers for the hero, the buttons, the port tile and the tray;
 * the badges and the other tiles work from the reading itself. plan_banner_mode() decides whether
 * the plan's lack of a relay matters, and relay_needed_not_in_plan() carries that verdict into
 * situation() and the port tile, so all of them rest on the same test.
 */
#include "ui/dashboard_rules.h"

#include <QList>
#include <algorithm>

#include "tandrel/relay/relay_mode.h"
#include "ui/text.h"

namespace ovrin::ui {

namespace {

using integration::AgentStatus;
using integration::ojson;
namespace relay_mode = tandrel::relay_mode;

// Longest piece of a router error shown in the port tile, counted in code points by first_chars().
constexpr int PORT_ERROR_CHARS = 40;

QString qtext(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// A text member of a JSON record, empty when absent or not a text.
QString member_text(const ojson& record, const char* key) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return {};
    return QString::fromStdString(record[key].get<std::string>());
}

bool via_relay(const AgentStatus& st) { return st.mode == relay_mode::RELAY; }

// The headline for a situation. running_direct leaves the switch for the final return, which
// differs from relay_active only in having no subtitle.
HeroLook hero(Situation s, const DashboardReading& r, const Hints& hints, const FlowFacts& f) {
    switch (s) {
    case Situation::signing_out:
        return {"hourglass-split", "warn", tr_text("main.state_signing_out"),
                tr_text(f.leaving ? "main.state_leaving_sub" : "main.state_signing_out_sub")};
    case Situation::wireguard_missing:
        return {"shield-fill-x", "bad", tr_text("main.state_missing"), hints.install};
    case Situation::no_rights:
        return {"shield-fill-x", "bad", tr_text("main.state_no_rights"),
                tr_text("main.state_no_rights_sub", {{"hint", hints.elevation.toStdString()}})};
    case Situation::stopping:
        return {"hourglass-split", "warn", tr_text("main.state_stopping"), {}};
    case Situation::starting:
        return {"hourglass-split", "warn", tr_text("main.state_connecting"), tr_text("main.state_connecting_sub")};
    case Situation::foreign:
        return {"shield-lock-fill", "muted", tr_text("main.state_not_server"), tr_text("main.state_not_server_sub")};
    case Situation::not_linked:
        return {"shield-lock-fill", "muted", tr_text("main.state_not_linked"), tr_text("main.state_not_linked_sub")};
    case Situation::stopped:
        // One situation, two looks: with a saved configuration a stopped server is a warning,
        // without one it is merely not configured yet.
        if (r.config_exists)
            return {"shield-fill-exclamation", "warn", tr_text("main.state_stopped"), tr_text("main.state_stopped_sub")};
        return {"shield-lock-fill", "muted", tr_text("main.state_unconfigured"), tr_text("main.state_unconfigured_sub")};
    case Situation::backend_lost:
        return {"hourglass-split", "warn", tr_text("main.state_waiting"), tr_text("main.state_waiting_sub")};
    case Situation::relay_not_in_plan:
        return {"shield-fill-exclamation", "bad", tr_text("main.state_needs_relay"),
                tr_text("main.state_needs_relay_sub")};
    case Situation::relay_active:
        return {"shield-fill-check", "ok", tr_text("main.state_running"), tr_text("main.state_running_relay")};
    case Situation::running_direct:
        break;
    }
    return {"shield-fill-check", "ok", tr_text("main.state_running"), {}};
}

// The server's own badge: green only while it serves.
ToneText wg_badge(const DashboardReading& r) {
    if (!r.installed) return {tr_text("main.badge_wg_missing"), "bad"};
    if (!r.running) return {tr_text("main.badge_wg_stopped"), "muted"};
    return {tr_text("main.badge_wg"), "ok"};
}

ToneText link_badge(const AgentStatus& st, bool is_linked) {
    // is_linked already implies st.running, so the next test catches an agent that runs while its
    // status or command connection is still down.
    if (is_linked) return {tr_text("main.badge_link"), "ok"};
    if (st.running) return {tr_text("main.badge_connecting"), "warn"};
    return {tr_text("main.badge_nolink"), "muted"};
}

// Why Reconnect and Unlink are off, when they are; empty when they are on.
const char* blocked_reason(Situation s) {
    switch (s) {
    case Situation::wireguard_missing: return "main.action_off_missing";
    case Situation::no_rights: return "main.action_off_no_rights";
    case Situation::signing_out:
    case Situation::stopping:
    case Situation::starting: return "main.action_off_busy";
    default: return nullptr;
    }
}

// Asking Ovrin again does not touch a start in progress (the opening asks
// while it starts).
ActionLook reconnect_look(Situation s, const FlowFacts& f) {
    if (s != Situation::starting)
        if (const char* key = blocked_reason(s)) return {false, tr_text(key)};
    // A start in progress passes the test above but is still refused here while the server is
    // being configured.
    if (f.configuring) return {false, tr_text("main.busy_configuring")};
    return {true, tr_text("main.reconnect_tip")};
}

ActionLook unlink_look(Situation s, const FlowFacts& f) {
    if (const char* key = blocked_reason(s)) return {false, tr_text(key)};
    if (f.configuring) return {false, tr_text("main.busy_configuring")};
    // Unlike Reconnect, unlinking needs a link of this machine to undo, so these two situations
    // refuse it.
    if (s == Situation::foreign || s == Situation::not_linked) return {false, tr_text("main.action_off_not_linked")};
    return {true, tr_text("main.unlink_tip")};
}

TrayState tray_state(Situation s) {
    switch (s) {
    case Situation::running_direct:
    case Situation::relay_active: return TrayState::running;
    case Situation::backend_lost: return TrayState::offline;
    case Situation::wireguard_missing:
    case Situation::no_rights:
    case Situation::relay_not_in_plan: return TrayState::attention;
    // Starting, stopping and signing out land here as well, so the tray does not show a running
    // server until the transition is over.
    default: return TrayState::stopped;
    }
}

LinkPillLook link_pill(const ojson& link) {
    LinkPillLook pill;
    pill.name = member_text(link, "label");
    if (pill.name.isEmpty()) pill.name = member_text(link, "interface");
    // Going past this line proves that link is a JSON object, because member_text() finds a name
    // in nothing else; the lookups below depend on that.
    if (pill.name.isEmpty()) return pill;
    pill.visible = true;
    pill.text = pill.name;
    // The speed is handed on as a whole number, so 866.7 becomes 866. Without a numeric speed the
    // pill keeps the bare name.
    if (link.contains("speed_mbps") && link["speed_mbps"].is_number())
        pill.text = tr_text("main.pill_link_speed",
                            {{"iface", pill.name.toStdString()}, {"speed", link["speed_mbps"].get<long long>()}});
    // Whatever is not "wifi" is shown as wired, a missing kind included.
    pill.wifi = member_text(link, "kind") == "wifi";
    if (pill.wifi) {
        pill.icon = "wifi";
        pill.tone = "warn";
        pill.tooltip = tr_text("main.link_tip_wifi");
    } else {
        pill.icon = "ethernet";
        pill.tone = "ok";
        pill.tooltip = tr_text("main.link_tip_wired");
    }
    return pill;
}

TileLook link_tile(const AgentStatus& st, bool is_linked) {
    if (!st.running)
        return {tr_text("main.link_stopped"), tr_text("main.link_stopped_detail"), "warn", "cloud-slash-fill"};
    if (is_linked)
        return {tr_text("main.link_connected"), tr_text("main.link_connected_detail"), "ok", "cloud-check-fill"};
    return {tr_text("main.link_connecting"), tr_text("main.link_connecting_detail"), "warn", "cloud-fill"};
}

QString port_text(long long port) { return tr_text("main.pill_port", {{"port", port}}); }

// The port clients reach through the relay: what follows the endpoint's last
// colon, else the configured one.
QString relay_port_text(const AgentStatus& st, long long listen_port) {
    if (st.relay_endpoint) {
        const std::string& endpoint = *st.relay_endpoint;
        auto colon = endpoint.rfind(':');
        // "host:51820" gives "51820"; "host:" has nothing after the colon and falls back to the
        // configured port. Searching from the end skips the colons inside an IPv6 address.
        if (colon != std::string::npos && colon + 1 < endpoint.size())
            return tr_text("main.pill_port", {{"port", endpoint.substr(colon + 1)}});
    }
    return port_text(listen_port);
}

// The first fact that settles the matter wins. Without NAT no router has to open a port, and in
// relay mode the router's answer is irrelevant, so both come before the UPnP results. An error
// then outranks a result, and only after that is the result itself examined.
TileLook port_tile(const DashboardReading& r, long long listen_port, Situation s) {
    const AgentStatus& st = r.status;
    const QString port = port_text(listen_port);
    if (st.no_nat) return {port, tr_text("main.port_no_nat"), "ok", "ethernet"};
    if (via_relay(st)) {
        const QString relay_port = relay_port_text(st, listen_port);
        // The relay port belongs to the account even while the server is stopped, so it is shown
        // without a tone rather than as a fault.
        if (!r.running) return {relay_port, tr_text("main.relay_reserved"), {}, "broadcast-pin"};
        if (st.relay_online) return {relay_port, tr_text("main.relay_open"), "ok", "broadcast-pin"};
        return {relay_port, tr_text("main.relay_connecting"), "warn", "broadcast-pin"};
    }
    if (st.upnp_error)
        return {port,
                tr_text("main.port_error",
                        {{"error", first_chars(QString::fromStdString(*st.upnp_error), PORT_ERROR_CHARS).toStdString()}}),
                "bad",
                {}};
    // The agent checks the port; with it not running (and not starting) nothing does.
    if (!st.upnp)
        return {port, tr_text(st.running || s == Situation::starting ? "main.port_checking" : "main.port_not_checked"),
                {}, {}};
    const auto& upnp = *st.upnp;
    // Must precede the router tests: the same network would otherwise be reported as a missing or
    // closed UPnP port, hiding that the plan is what stands in the way.
    if (relay_needed_not_in_plan(st)) return {port, tr_text("main.port_needs_relay"), "bad", {}};
    if (!upnp.router) {
        if (st.relay_available) return {port, tr_text("main.port_no_upnp_relay"), "warn", "broadcast-pin"};
        return {port, tr_text("main.port_no_upnp"), "bad", {}};
    }
    // One opened entry is enough, even when closed has entries too.
    if (!upnp.opened.empty()) return {port, tr_text("main.port_open"), "ok", {}};
    if (!upnp.closed.empty()) return {port, tr_text("main.port_disabled"), "warn", {}};
    return {port, tr_text("main.port_closed"), "warn", {}};
}

TileLook ip_tile(const AgentStatus& st) {
    const QString address = st.public_ip && !st.public_ip->empty() ? qtext(st.public_ip) : QString("-");
    if (st.no_nat) return {address, tr_text("main.ip_direct"), "ok", {}};
    if (via_relay(st)) {
        std::string name = st.relay_name && !st.relay_name->empty() ? *st.relay_name : "Ovrin";
        return {address, tr_text("main.ip_relay", {{"name", name}}), "ok", {}};
    }
    if (st.upnp_diagnose == relay_mode::CGNAT) return {address, tr_text("main.ip_cgnat"), "warn", {}};
    std::string local = st.local_ip && !st.local_ip->empty() ? *st.local_ip : "-";
    // An unknown public address gets no tone, so a bare "-" does not look like a success.
    return {address, tr_text("main.ip_local", {{"ip", local}}), address != "-" ? "ok" : QString(), {}};
}

TileLook clients_tile(const std::vector<integration::ClientRow>& rows, int connected) {
    return {QString::number(connected), tr_text("main.tile_clients_detail", {{"total", rows.size()}}),
            connected ? "ok" : QString(), {}};
}

}  // namespace

// Both connections must be up. With only one, a running server is reported as backend_lost and the
// link tile says it is still connecting.
bool linked(const AgentStatus& st) { return st.running && st.status_connected && st.commands_connected; }

// Counts code points, not UTF-16 units, so the cut cannot split a surrogate pair. For 41 emoji and
// n = 40, the QString holds 82 units but 41 points, and 40 whole emoji remain.
QString first_chars(const QString& text, int n) {
    QList<uint> points = text.toUcs4();
    if (points.size() <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), n);
}

// The first match wins, so the order of the tests is the rule. Operations under way outrank what
// the reading says about the server: with WireGuard installed but not running and f.starting set,
// the answer is starting, not stopped. The tests after stopped can take a running server for
// granted.
Situation situation(const DashboardReading& r, const FlowFacts& f) {
    if (f.signing_out) return Situation::signing_out;
    if (!r.installed) return Situation::wireguard_missing;
    if (f.no_rights) return Situation::no_rights;
    if (f.stopping) return Situation::stopping;
    if (f.starting) return Situation::starting;
    if (f.foreign) return Situation::foreign;
    // While the server is being configured, a missing link is not reported; the tests below decide
    // instead.
    if (r.unlinked && !f.configuring) return Situation::not_linked;
    if (!r.running) return Situation::stopped;
    if (!linked(r.status)) return Situation::backend_lost;
    // Tested before the plan, because a relay in use settles the question.
    if (via_relay(r.status)) return Situation::relay_active;
    if (relay_needed_not_in_plan(r.status)) return Situation::relay_not_in_plan;
    return Situation::running_direct;
}

DashboardLook dashboard_look(const DashboardReading& r, long long listen_port, const Hints& hints,
                             const FlowFacts& facts) {
    DashboardLook look;
    const AgentStatus& st = r.status;
    const bool is_linked = linked(st);
    const Situation s = look.situation = situation(r, facts);

    look.wg_badge = wg_badge(r);
    look.link_badge = link_badge(st, is_linked);
    look.hero = hero(s, r, hints, facts);
    look.link_pill = link_pill(st.link);
    // Nothing starts or stops without WireGuard or rights, or for another
    // machine's account; Stop stays usable while a start runs.
    const bool can_manage =
        s != Situation::wireguard_missing && s != Situation::no_rights && s != Situation::signing_out;
    look.start_enabled = can_manage && !r.running && s != Situation::stopping && s != Situation::starting &&
                         s != Situation::foreign;
    // During a start r.running may still be false, so the situation itself has to allow Stop.
    look.stop_enabled = can_manage && s != Situation::stopping && (r.running || s == Situation::starting);
    // can_manage is false in just three situations, and blocked_reason() has a key for each of
    // them, so the key is not null here. Another situation excluded above needs its own case
    // there.
    if (!can_manage) look.manage_off = tr_text(blocked_reason(s));
    look.reconnect = reconnect_look(s, facts);
    look.unlink = unlink_look(s, facts);
    look.link_tile = link_tile(st, is_linked);
    look.port_tile = port_tile(r, listen_port, s);
    look.ip_tile = ip_tile(st);
    // Counted from the client rows, whereas the plan banner looks at connected_users in the
    // agent's status.
    look.connected = static_cast<int>(
        std::count_if(r.clients.begin(), r.clients.end(), [](const integration::ClientRow& c) { return c.connected; }));
    look.clients_tile = clients_tile(r.clients, look.connected);
    look.tray.state = tray_state(s);
    // Reuses the hero's title, so tray and window describe the server in the same words.
    look.tray.line = look.hero.title;
    look.tray.tooltip = tr_text("app.name") + "\n" + look.hero.title;
    return look;
}

namespace {

// True only for a diagnosis listed in BLOCKED; a missing diagnosis counts as not blocked.
bool blocked_network(const AgentStatus& st) {
    const auto& blocking = relay_mode::BLOCKED;
    return !st.no_nat && st.upnp_diagnose &&
           std::find(blocking.begin(), blocking.end(), *st.upnp_diagnose) != blocking.end();
}

bool some_client_connected(const AgentStatus& st) {
    if (!st.connected_users.is_array()) return false;
    // Only the JSON value true counts; 1 or the text "true" does not, and malformed entries are
    // skipped.
    for (const auto& user : st.connected_users)
        if (user.is_object() && user.contains("connected") && user["connected"] == true) return true;
    return false;
}

}  // namespace

// Nothing means "not known yet, leave the banner alone", which differs from "none", a definite
// answer. Example: the plan is known to lack a relay, there is NAT, the diagnosis is a blocked one
// and no client is connected. A router with no opened entry then gives "alert", and one opened
// entry gives "info".
std::optional<std::string> plan_banner_mode(const AgentStatus& st) {
    if (!st.plan_known) return std::nullopt;
    if (!st.plan_no_relay) return "none";
    if (st.no_nat) return "info";
    // The diagnosis and the router's answer are cleared at each network check:
    // until they are back the banner keeps what it showed.
    if (!st.upnp_diagnose) return std::nullopt;
    if (!blocked_network(st)) return "info";
    // A connected client shows that the server can be reached whatever the diagnosis says, so
    // there is no cause for alarm.
    if (some_client_connected(st)) return "info";
    if (!st.upnp) return std::nullopt;
    bool works = st.upnp->router && !st.upnp->opened.empty();
    return works ? "info" : "alert";
}

// An undecided banner compares unequal to "alert", so while a network check is pending the answer
// is false.
bool relay_needed_not_in_plan(const AgentStatus& st) { return plan_banner_mode(st) == std::optional<std::string>("alert"); }

}  // namespace ovrin::ui
