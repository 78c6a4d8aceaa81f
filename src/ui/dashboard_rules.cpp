/*
 * Turns one DashboardReading into the texts, tones and icons of the dashboard. dashboard_look
 * works out linked once, passes it to the hero and link tile helpers and gathers what the others
 * return; nothing here stores state or touches a widget. The hero, port and address helpers are
 * chains of early returns, so the order of their tests decides which state wins when several hold.
 * plan_banner_mode stands apart and judges from the status alone.
 */
#include "ui/dashboard_rules.h"

#include <QList>
#include <algorithm>

#include "tandrel/relay_mode.h"
#include "ui/text.h"

namespace ovrin::ui {

namespace {

using integration::AgentStatus;
using integration::ojson;
namespace relay_mode = tandrel::relay_mode;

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

// Missing tools beat everything else. A running tunnel is "ok" only when linked, otherwise it
// shows as waiting; config_exists matters only once the tunnel is known to be down.
HeroLook hero(const DashboardReading& r, bool is_linked, const QString& install_hint) {
    if (!r.installed) return {"shield-fill-x", "bad", tr_text("main.state_missing"), install_hint};
    if (r.running && is_linked)
        return {"shield-fill-check", "ok", tr_text("main.state_running"),
                via_relay(r.status) ? tr_text("main.state_running_relay") : QString()};
    if (r.running) return {"hourglass-split", "warn", tr_text("main.state_waiting"), tr_text("main.state_waiting_sub")};
    if (r.config_exists)
        return {"shield-fill-exclamation", "warn", tr_text("main.state_stopped"), tr_text("main.state_stopped_sub")};
    return {"shield-lock-fill", "muted", tr_text("main.state_unconfigured"), tr_text("main.state_unconfigured_sub")};
}

LinkPillLook link_pill(const ojson& link) {
    LinkPillLook pill;
    pill.name = member_text(link, "label");
    if (pill.name.isEmpty()) pill.name = member_text(link, "interface");
    // Without a name the pill stays hidden, which also covers a link that is not a JSON object.
    if (pill.name.isEmpty()) return pill;
    pill.visible = true;
    pill.text = pill.name;
    // A name was found, so link is an object here. The speed is cut to a whole number: 866.7
    // becomes 866.
    if (link.contains("speed_mbps") && link["speed_mbps"].is_number())
        pill.text = tr_text("main.pill_link_speed",
                            {{"iface", pill.name.toStdString()}, {"speed", link["speed_mbps"].get<long long>()}});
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
    // This is the agent's own running flag, not the tunnel's, so the tile can read stopped while
    // the tunnel is up.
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
        // An endpoint of "host:40001" gives 40001. One with no colon, or with nothing after it,
        // falls back to the configured port.
        if (colon != std::string::npos && colon + 1 < endpoint.size())
            return tr_text("main.pill_port", {{"port", endpoint.substr(colon + 1)}});
    }
    return port_text(listen_port);
}

TileLook port_tile(const DashboardReading& r, long long listen_port) {
    const AgentStatus& st = r.status;
    const QString port = port_text(listen_port);
    // no_nat wins over everything below, even relay mode and a UPnP error.
    if (st.no_nat) return {port, tr_text("main.port_no_nat"), "ok", "ethernet"};
    if (via_relay(st)) {
        const QString relay_port = relay_port_text(st, listen_port);
        if (!r.running) return {relay_port, tr_text("main.relay_reserved"), {}, "broadcast-pin"};
        if (st.relay_online) return {relay_port, tr_text("main.relay_open"), "ok", "broadcast-pin"};
        return {relay_port, tr_text("main.relay_connecting"), "warn", "broadcast-pin"};
    }
    // An error hides any UPnP result; only its first 40 characters go into the text.
    if (st.upnp_error)
        return {port,
                tr_text("main.port_error",
                        {{"error", first_chars(QString::fromStdString(*st.upnp_error), PORT_ERROR_CHARS).toStdString()}}),
                "bad",
                {}};
    // With neither error nor result the tile stays neutral. Past this line the optional holds a
    // value and can be dereferenced.
    if (!st.upnp) return {port, tr_text("main.port_checking"), {}, {}};
    const auto& upnp = *st.upnp;
    if (!upnp.router) {
        // With no router found, an available relay softens the tile to a warning, and it is tested
        // before the plan's limit.
        if (st.relay_available) return {port, tr_text("main.port_no_upnp_relay"), "warn", "broadcast-pin"};
        if (st.plan_no_relay) return {port, tr_text("main.port_needs_relay"), "bad", {}};
        return {port, tr_text("main.port_no_upnp"), "bad", {}};
    }
    // One opened entry is enough for "ok", even when closed has entries too.
    if (!upnp.opened.empty()) return {port, tr_text("main.port_open"), "ok", {}};
    if (!upnp.closed.empty()) return {port, tr_text("main.port_disabled"), "warn", {}};
    return {port, tr_text("main.port_closed"), "warn", {}};
}

TileLook ip_tile(const AgentStatus& st) {
    // The dash stands for an absent or empty address and is compared again in the last return,
    // where it replaces the "ok" tone with the neutral one.
    const QString address = st.public_ip && !st.public_ip->empty() ? qtext(st.public_ip) : QString("-");
    if (st.no_nat) return {address, tr_text("main.ip_direct"), "ok", {}};
    if (via_relay(st)) {
        std::string name = st.relay_name && !st.relay_name->empty() ? *st.relay_name : "Ovrin";
        return {address, tr_text("main.ip_relay", {{"name", name}}), "ok", {}};
    }
    // Comparing an empty optional with a value is false, so a missing diagnosis falls through to
    // the local address.
    if (st.upnp_diagnose == relay_mode::CGNAT) return {address, tr_text("main.ip_cgnat"), "warn", {}};
    std::string local = st.local_ip && !st.local_ip->empty() ? *st.local_ip : "-";
    return {address, tr_text("main.ip_local", {{"ip", local}}), address != "-" ? "ok" : QString(), {}};
}

TileLook clients_tile(const std::vector<integration::ClientRow>& rows, int connected) {
    return {QString::number(connected), tr_text("main.tile_clients_detail", {{"total", rows.size()}}),
            connected ? "ok" : QString(), {}};
}

}  // namespace

bool linked(const AgentStatus& st) { return st.running && st.status_connected && st.commands_connected; }

QString first_chars(const QString& text, int n) {
    // UCS-4 holds one entry per code point, so a character stored as a surrogate pair counts once
    // and is not cut in half. With n = 2, an emoji followed by "ab" gives the emoji and "a".
    QList<uint> points = text.toUcs4();
    if (points.size() <= n) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), n);
}

DashboardLook dashboard_look(const DashboardReading& r, long long listen_port, const QString& install_hint) {
    DashboardLook look;
    const AgentStatus& st = r.status;
    const bool is_linked = linked(st);

    look.wg_badge = {tr_text("main.badge_wg"), r.installed ? "ok" : "bad"};
    look.link_badge = {tr_text(is_linked || st.running ? "main.badge_link" : "main.badge_nolink"),
                       is_linked ? "ok" : st.running ? "warn" : "muted"};
    look.hero = hero(r, is_linked, install_hint);
    look.link_pill = link_pill(st.link);
    // read_dashboard sets running only when installed, so start and stop are never both enabled;
    // without the tools both are off.
    look.start_enabled = r.installed && !r.running;
    look.stop_enabled = r.running;
    look.link_tile = link_tile(st, is_linked);
    look.port_tile = port_tile(r, listen_port);
    look.ip_tile = ip_tile(st);
    look.connected = static_cast<int>(
        std::count_if(r.clients.begin(), r.clients.end(), [](const integration::ClientRow& c) { return c.connected; }));
    look.clients_tile = clients_tile(r.clients, look.connected);
    return look;
}

std::optional<std::string> plan_banner_mode(const AgentStatus& st) {
    if (!st.plan_known) return std::nullopt;
    if (!st.plan_no_relay) return "none";
    const auto& blocking = relay_mode::BLOCKED;
    bool blocked = !st.no_nat && st.upnp_diagnose &&
                   std::find(blocking.begin(), blocking.end(), *st.upnp_diagnose) != blocking.end();
    // Signs that clients get in anyway: an opened entry on a found router, or one connected user.
    // With a blocking diagnosis and nothing opened, a single connected user is enough to lower
    // "alert" to "info".
    bool works = st.upnp && st.upnp->router && !st.upnp->opened.empty();
    if (!works && st.connected_users.is_array())
        for (const auto& user : st.connected_users)
            if (user.is_object() && user.contains("connected") && user["connected"] == true) works = true;
    return blocked && !works ? "alert" : "info";
}

}  // namespace ovrin::ui
