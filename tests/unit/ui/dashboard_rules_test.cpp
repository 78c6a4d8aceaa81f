// The dashboard's rules: from one reading of the server manager and the agent
// controller to the hero card, badges, tiles, link pill and plan banner mode.
#include <gtest/gtest.h>

#include <functional>

#include "shell/i18n.h"
#include "lib/testutil.h"
#include "shipped_texts.h"
#include "ui/dashboard_rules.h"
#include "ui/text.h"

namespace ovrin::ui {
namespace {

namespace i18n = shell::i18n;
using integration::AgentStatus;
using integration::ClientRow;
using integration::ojson;
using tandrel::upnp::ApplyResult;

// The server's own port, which the port tile shows whenever the relay supplies none.
constexpr long long PORT = 51820;
const QString HINT = "sudo apt install wireguard-tools";
const QString ELEVATION = "Run it with sudo.";
// By position: the install hint first, then the one about rights. HeroSubtitles checks that each
// reaches its own situation.
const Hints HINTS{HINT, ELEVATION};

class DashboardRules : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_shipped_texts();
    }
    // Some tests change the language, which is shared by the whole process, so it is put back
    // after each one.
    void TearDown() override { i18n::reset_for_tests(); }

    // For rules that depend on the reading alone: no FlowFacts are passed, so no sign-out, start
    // or stop is under way.
    static DashboardLook look(const DashboardReading& r) { return dashboard_look(r, PORT, HINTS); }
};

// Server running, agent running and both channels up.
DashboardReading serving() {
    // The base that the case tables modify. What is not set here keeps its default: there is no
    // UPnP result, diagnosis, relay mode or client, which the tiles show as "checking", "-" or 0.
    DashboardReading r;
    r.installed = r.running = r.config_exists = true;
    r.status.running = r.status.status_connected = r.status.commands_connected = true;
    return r;
}

using Change = std::function<void(DashboardReading&)>;

// A reading with the network behind CGNAT on a plan without the relay: the
// router answered and nothing was mapped.
void relay_needed_not_allowed(DashboardReading& r) {
    // Both flags are needed: until the plan is known, plan_no_relay decides nothing in the banner.
    r.status.plan_known = r.status.plan_no_relay = true;
    r.status.upnp_diagnose = "router_wan_private_or_cgnat";
    // The first field is false and the lists are empty, which the port tile treats as having no
    // router. The lists that follow it are the mappings opened and the mappings removed.
    r.status.upnp = ApplyResult{false, {}, {}, {}};
}

// Every situation of the server and what the hero, badges, buttons and tray
// show in it: the table in docs/dashboard-situations.md.
TEST_F(DashboardRules, EachSituationShowsOneState) {
    struct Case {
        const char* what;
        Change change;
        // Steps the user has under way, kept apart from the reading; a case names only the facts
        // that are true and the rest stay false.
        FlowFacts facts;
        Situation situation;
        const char* hero_title;
        const char* hero_tone;
        const char* wg_badge;
        const char* wg_tone;
        const char* link_badge;
        const char* link_tone;
        // The expected state of the four buttons, in the order in which the rows below give them.
        bool start, stop, reconnect, unlink;
        TrayState tray;
    };
    // Resets the whole agent status, not just the server flag; otherwise the link badge would
    // still say that the machine is linked.
    auto stopped = [](auto& r) {
        r.running = false;
        r.status = AgentStatus{};
    };
    // Several rows make more than one situation true, to fix which one wins. Signing out beats
    // missing WireGuard and missing rights; being unlinked beats being merely stopped, unless a
    // configuration is under way; lost channels beat running direct. The badges keep reporting the
    // facts underneath, so signing out while serving still shows WireGuard as ok.
    const Case cases[] = {
        {"signing out while serving", [](auto&) {}, {.signing_out = true, .leaving = true}, Situation::signing_out,
         "main.state_signing_out", "warn", "main.badge_wg", "ok", "main.badge_link", "ok", false, false, false, false,
         TrayState::stopped},
        {"signing out without WireGuard or rights", [](auto& r) { r.installed = r.running = false; },
         {.signing_out = true, .no_rights = true}, Situation::signing_out, "main.state_signing_out", "warn",
         "main.badge_wg_missing", "bad", "main.badge_link", "ok", false, false, false, false, TrayState::stopped},
        {"WireGuard missing", [](auto& r) { r.installed = r.running = false; }, {}, Situation::wireguard_missing,
         "main.state_missing", "bad", "main.badge_wg_missing", "bad", "main.badge_link", "ok", false, false, false,
         false, TrayState::attention},
        {"no rights, while serving", [](auto&) {}, {.no_rights = true}, Situation::no_rights, "main.state_no_rights",
         "bad", "main.badge_wg", "ok", "main.badge_link", "ok", false, false, false, false, TrayState::attention},
        {"stopping", [](auto&) {}, {.stopping = true}, Situation::stopping, "main.state_stopping", "warn",
         "main.badge_wg", "ok", "main.badge_link", "ok", false, false, false, false, TrayState::stopped},
        {"starting, the tunnel not up yet", stopped, {.starting = true}, Situation::starting, "main.state_connecting",
         "warn", "main.badge_wg_stopped", "muted", "main.badge_nolink", "muted", false, true, true, false,
         TrayState::stopped},
        {"not this account's server", stopped, {.foreign = true}, Situation::foreign, "main.state_not_server", "muted",
         "main.badge_wg_stopped", "muted", "main.badge_nolink", "muted", false, false, true, false, TrayState::stopped},
        {"not linked",
         [](auto& r) {
             r.running = false;
             r.status = AgentStatus{};
             // Without a link there is nothing to unlink, so that button is off while start and
             // reconnect are on. The plain "stopped" row differs only in this flag and has unlink
             // enabled.
             r.unlinked = true;
         },
         {}, Situation::not_linked, "main.state_not_linked", "muted", "main.badge_wg_stopped", "muted",
         "main.badge_nolink", "muted", true, false, true, false, TrayState::stopped},
        {"not linked yet while Ovrin is asked", [](auto& r) { r.unlinked = true; }, {.configuring = true},
         Situation::running_direct, "main.state_running", "ok", "main.badge_wg", "ok", "main.badge_link", "ok", false,
         true, false, false, TrayState::running},
        {"stopped", stopped, {}, Situation::stopped, "main.state_stopped", "warn", "main.badge_wg_stopped", "muted",
         "main.badge_nolink", "muted", true, false, true, true, TrayState::stopped},
        {"backend lost while serving",
         [](auto& r) { r.status.status_connected = r.status.commands_connected = false; }, {},
         Situation::backend_lost, "main.state_waiting", "warn", "main.badge_wg", "ok", "main.badge_connecting", "warn",
         false, true, true, true, TrayState::offline},
        {"relay needed, not in the plan", relay_needed_not_allowed, {}, Situation::relay_not_in_plan,
         "main.state_needs_relay", "bad", "main.badge_wg", "ok", "main.badge_link", "ok", false, true, true, true,
         TrayState::attention},
        {"relay active", [](auto& r) { r.status.mode = "relay"; }, {}, Situation::relay_active, "main.state_running",
         "ok", "main.badge_wg", "ok", "main.badge_link", "ok", false, true, true, true, TrayState::running},
        {"running direct", [](auto&) {}, {}, Situation::running_direct, "main.state_running", "ok", "main.badge_wg",
         "ok", "main.badge_link", "ok", false, true, true, true, TrayState::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts afresh for each case, so no change leaks into the next one.
        DashboardReading r = serving();
        c.change(r);
        DashboardLook l = dashboard_look(r, PORT, HINTS, c.facts);
        EXPECT_EQ(l.situation, c.situation);
        EXPECT_EQ(l.hero.title, tr_text(c.hero_title));
        EXPECT_EQ(l.hero.tone, c.hero_tone);
        // Compares text and tone together; a right word in the wrong colour fails too.
        EXPECT_EQ(l.wg_badge, (ToneText{tr_text(c.wg_badge), c.wg_tone}));
        EXPECT_EQ(l.link_badge, (ToneText{tr_text(c.link_badge), c.link_tone}));
        EXPECT_EQ(l.start_enabled, c.start);
        EXPECT_EQ(l.stop_enabled, c.stop);
        EXPECT_EQ(l.reconnect.enabled, c.reconnect);
        EXPECT_EQ(l.unlink.enabled, c.unlink);
        // A button that is off says why.
        EXPECT_TRUE(l.reconnect.enabled || !l.reconnect.tip.isEmpty());
        EXPECT_TRUE(l.unlink.enabled || !l.unlink.tip.isEmpty());
        EXPECT_EQ(l.tray.state, c.tray);
        // The tray repeats the hero's title instead of having words of its own, so the two cannot
        // disagree. The tooltip may say more but has to include it.
        EXPECT_EQ(l.tray.line, l.hero.title);
        EXPECT_TRUE(l.tray.tooltip.contains(l.hero.title));
    }
}

TEST_F(DashboardRules, HeroSubtitles) {
    struct Case {
        const char* what;
        Change change;
        FlowFacts facts;
        // The texts are translated while this table is built, which works because SetUp has
        // already loaded them.
        QString subtitle;
    } cases[] = {
        {"missing: how to install", [](auto& r) { r.installed = false; }, {}, HINT},
        {"no rights: how to start with them", [](auto&) {}, {.no_rights = true},
         tr_text("main.state_no_rights_sub", {{"hint", ELEVATION.toStdString()}})},
        {"signing out: what leaving the machine does", [](auto&) {}, {.signing_out = true, .leaving = true},
         tr_text("main.state_leaving_sub")},
        {"signing out of a machine that never served", [](auto&) {}, {.signing_out = true},
         tr_text("main.state_signing_out_sub")},
        {"relay active", [](auto& r) { r.status.mode = "relay"; }, {}, tr_text("main.state_running_relay")},
        {"running direct", [](auto&) {}, {}, {}},
        {"stopped, nothing set up",
         [](auto& r) {
             r.running = false;
             // A server that is stopped and has no configuration gets the "unconfigured" subtitle;
             // both fields are needed to describe a machine where nothing has been set up.
             r.config_exists = false;
         },
         {}, tr_text("main.state_unconfigured_sub")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DashboardReading r = serving();
        c.change(r);
        // Running direct expects an empty subtitle, while the relay case, equally running, has to
        // mention the relay.
        EXPECT_EQ(dashboard_look(r, PORT, HINTS, c.facts).hero.subtitle, c.subtitle);
    }
}

// One channel down is enough for "connecting". A stopped agent outranks the channels: in the last
// case both flags are still true from serving(), yet the tile says stopped.
TEST_F(DashboardRules, LinkTileFollowsTheChannels) {
    struct Case {
        const char* what;
        Change change;
        const char* value;
        const char* kind;
        const char* icon;
    } cases[] = {
        {"serving", [](auto&) {}, "main.link_connected", "ok", "cloud-check-fill"},
        {"command channel down", [](auto& r) { r.status.commands_connected = false; }, "main.link_connecting", "warn",
         "cloud-fill"},
        {"agent down", [](auto& r) { r.status.running = false; }, "main.link_stopped", "warn", "cloud-slash-fill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DashboardReading r = serving();
        c.change(r);
        TileLook t = look(r).link_tile;
        EXPECT_EQ(t.value, tr_text(c.value));
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.icon, c.icon);
    }
}

// The badge and the Link tile say the same in every language.
TEST_F(DashboardRules, LinkBadgeAndTileAgreeWhileConnecting) {
    DashboardReading r = serving();
    r.status.commands_connected = false;
    // The look is computed again after each change of language, since its texts are translated at
    // that moment.
    for (const char* language : {"en", "es", "de", "fr", "gl", "pt"}) {
        SCOPED_TRACE(language);
        i18n::set_language(language, false);
        DashboardLook l = look(r);
        EXPECT_EQ(l.link_badge.text, tr_text("main.badge_connecting"));
        // Guards against a translation that uses one wording for both states; the check above
        // would still pass then, but the user could not tell them apart.
        EXPECT_NE(l.link_badge.text, tr_text("main.badge_link"));
    }
}

// One tile's expected look after a change to the serving reading.
struct TileCase {
    const char* what;
    Change change;
    // Value and detail hold finished text, not keys, because some contain data such as a port or
    // an address.
    QString value;
    QString detail;
    const char* kind;
    const char* icon;
};

// The pointer to member chooses which tile of the look is compared, so the port and address tables
// share this loop. It passes no FlowFacts, so these tiles are checked from the reading alone.
void expect_tiles(const std::vector<TileCase>& cases, TileLook DashboardLook::*tile) {
    for (const TileCase& c : cases) {
        SCOPED_TRACE(c.what);
        DashboardReading r = serving();
        c.change(r);
        TileLook got = dashboard_look(r, PORT, HINTS).*tile;
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.detail, c.detail);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.icon, c.icon);
    }
}

TEST_F(DashboardRules, PortTile) {
    // Five characters over the limit, so the expected text of 40 shows that the cut really
    // happens.
    const std::string long_error(45, 'x');
    expect_tiles({
        {"own public address, whatever UPnP says",
         [](auto& r) {
             // Three answers compete here: a public address of its own needs neither router nor
             // relay, so it beats both the relay mode and the UPnP error.
             r.status.no_nat = true;
             r.status.mode = "relay";
             r.status.upnp_error = "boom";
         },
         "UDP 51820", tr_text("main.port_no_nat"), "ok", "ethernet"},
        {"relay, server stopped",
         [](auto& r) {
             r.status.mode = "relay";
             // The port shown comes from the relay's endpoint, 40127, and not from the server's
             // 51820, since that is the one clients reach.
             r.status.relay_endpoint = "relay.ovrin.net:40127";
             r.status.relay_online = true;
             // A relay that is online is not enough: with the server stopped the port is only
             // reserved, and the tile takes no tone.
             r.running = false;
         },
         "UDP 40127", tr_text("main.relay_reserved"), "", "broadcast-pin"},
        {"relay online",
         [](auto& r) {
             r.status.mode = "relay";
             // An IPv6 endpoint is full of colons; the port is what follows the closing bracket.
             // Cutting at the first colon would give nonsense.
             r.status.relay_endpoint = "[2001:db8::1]:40127";
             r.status.relay_online = true;
         },
         "UDP 40127", tr_text("main.relay_open"), "ok", "broadcast-pin"},
        {"relay endpoint without a port",
         [](auto& r) {
             r.status.mode = "relay";
             // With no port to read, the tile falls back to 51820 and says that the relay is still
             // connecting, just as it does with no endpoint at all.
             r.status.relay_endpoint = "relay.ovrin.net";
         },
         "UDP 51820", tr_text("main.relay_connecting"), "warn", "broadcast-pin"},
        {"relay without an endpoint", [](auto& r) { r.status.mode = "relay"; }, "UDP 51820",
         tr_text("main.relay_connecting"), "warn", "broadcast-pin"},
        {"UPnP error, cut to 40 characters",
         [&](auto& r) {
             r.status.upnp_error = long_error;
             // The result lists the VPN port as opened, yet the error wins and the tile turns bad.
             r.status.upnp = ApplyResult{true, {"VPN UDP/51820"}, {}, {}};
         },
         "UDP 51820", tr_text("main.port_error", {{"error", std::string(40, 'x')}}), "bad", ""},
        {"before the first UPnP cycle", [](auto&) {}, "UDP 51820", tr_text("main.port_checking"), "", ""},
        {"agent not running: nothing checks the port", [](auto& r) { r.status.running = false; }, "UDP 51820",
         tr_text("main.port_not_checked"), "", ""},
        {"no router, relay available",
         [](auto& r) {
             r.status.upnp = ApplyResult{};
             r.status.relay_available = true;
             // Both relay flags are set: an available relay wins over the plan's limit, so the
             // tile warns about UPnP instead of asking for a relay.
             r.status.plan_no_relay = true;
         },
         "UDP 51820", tr_text("main.port_no_upnp_relay"), "warn", "broadcast-pin"},
        {"no router, plan without relay", relay_needed_not_allowed, "UDP 51820", tr_text("main.port_needs_relay"),
         "bad", ""},
        {"no router, plan without relay, network not diagnosed yet",
         [](auto& r) {
             relay_needed_not_allowed(r);
             // The same situation without a diagnosis. Only a diagnosed network justifies saying
             // that a relay is needed; until then the tile says just that UPnP did not work.
             r.status.upnp_diagnose.reset();
         },
         "UDP 51820", tr_text("main.port_no_upnp"), "bad", ""},
        {"no router", [](auto& r) { r.status.upnp = ApplyResult{}; }, "UDP 51820", tr_text("main.port_no_upnp"), "bad",
         ""},
        {"mapped",
         [](auto& r) {
             // The third field holds removed mappings. One for SSH must not hide that the VPN port
             // is in the opened list; in the next case the VPN port itself is the one removed.
             r.status.upnp = ApplyResult{true, {"VPN UDP/51820"}, {"SSH TCP/22"}, {}};
         },
         "UDP 51820", tr_text("main.port_open"), "ok", ""},
        {"mapping removed", [](auto& r) { r.status.upnp = ApplyResult{true, {}, {"VPN UDP/51820"}, {}}; },
         "UDP 51820", tr_text("main.port_disabled"), "warn", ""},
        {"router, nothing mapped", [](auto& r) { r.status.upnp = ApplyResult{true, {}, {}, {}}; }, "UDP 51820",
         tr_text("main.port_closed"), "warn", ""},
    }, &DashboardLook::port_tile);
}

TEST_F(DashboardRules, AddressTile) {
    expect_tiles({
        {"own public address",
         [](auto& r) {
             r.status.no_nat = true;
             r.status.public_ip = "198.51.100.4";
             // The machine's own public address again outranks the relay mode, as in the port
             // tile.
             r.status.mode = "relay";
         },
         "198.51.100.4", tr_text("main.ip_direct"), "ok", ""},
        {"relay with a name",
         [](auto& r) {
             r.status.mode = "relay";
             r.status.relay_name = "Madrid-1";
             // Behind CGNAT this diagnosis would normally be a warning, but with the relay in use
             // it no longer matters, so the tile is ok. The value is "-" because no public address
             // is set.
             r.status.upnp_diagnose = "router_wan_private_or_cgnat";
         },
         "-", tr_text("main.ip_relay", {{"name", "Madrid-1"}}), "ok", ""},
        {"relay without a name", [](auto& r) { r.status.mode = "relay"; }, "-",
         tr_text("main.ip_relay", {{"name", "Ovrin"}}), "ok", ""},
        {"CGNAT",
         [](auto& r) {
             r.status.public_ip = "203.0.113.7";
             // The local address is known but not shown: under CGNAT the detail warns about that
             // instead. The next case has the same two addresses and differs only in its
             // diagnosis.
             r.status.local_ip = "192.168.1.20";
             r.status.upnp_diagnose = "router_wan_private_or_cgnat";
         },
         "203.0.113.7", tr_text("main.ip_cgnat"), "warn", ""},
        {"behind a router",
         [](auto& r) {
             r.status.public_ip = "203.0.113.7";
             r.status.local_ip = "192.168.1.20";
             r.status.upnp_diagnose = "public_ip_on_router";
         },
         "203.0.113.7", tr_text("main.ip_local", {{"ip", "192.168.1.20"}}), "ok", ""},
        {"nothing known yet", [](auto&) {}, "-", tr_text("main.ip_local", {{"ip", "-"}}), "", ""},
    }, &DashboardLook::ip_tile);
}

TEST_F(DashboardRules, LinkPill) {
    struct Case {
        const char* what;
        // Raw JSON, as the status carries it. The cases mix null values and absent keys, and both
        // have to count as unknown.
        ojson link;
        bool visible;
        QString text;
        const char* icon;
        const char* tone;
        // A key, unlike text above, which is already translated; it is looked up only for pills
        // that are shown.
        const char* tooltip;
    } cases[] = {
        {"no link", ojson::object(), false, {}, "", "", ""},
        {"no name",
         {{"interface", nullptr}, {"label", nullptr}, {"kind", "other"}, {"speed_mbps", nullptr}},
         false, {}, "", "", ""},
        {"wired with speed, label first",
         {{"interface", "en0"}, {"label", "Ethernet"}, {"kind", "ethernet"}, {"speed_mbps", 1000}},
         true, tr_text("main.pill_link_speed", {{"iface", "Ethernet"}, {"speed", 1000}}), "ethernet", "ok",
         "main.link_tip_wired"},
        {"Wi-Fi without speed, interface name",
         {{"interface", "wlp2s0"}, {"label", nullptr}, {"kind", "wifi"}, {"speed_mbps", nullptr}},
         true, "wlp2s0", "wifi", "warn", "main.link_tip_wifi"},
        {"other kind counts as wired", {{"interface", "tun0"}, {"kind", "other"}}, true, "tun0", "ethernet", "ok",
         "main.link_tip_wired"},
    };
    // The label is preferred and the interface name is the fallback: en0 shows as "Ethernet",
    // wlp2s0 as itself. The speed joins the text only when it is known, and with neither name
    // there is no pill.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DashboardReading r = serving();
        r.status.link = c.link;
        LinkPillLook pill = look(r).link_pill;
        EXPECT_EQ(pill.visible, c.visible);
        // The other fields of a hidden pill are not checked, so their values are free.
        if (!c.visible) continue;
        EXPECT_EQ(pill.text, c.text);
        EXPECT_EQ(pill.icon, c.icon);
        EXPECT_EQ(pill.tone, c.tone);
        EXPECT_EQ(pill.tooltip, tr_text(c.tooltip));
        EXPECT_EQ(pill.wifi, std::string(c.icon) == "wifi");
    }
}

TEST_F(DashboardRules, ClientsTileCountsConnectedOfAll) {
    DashboardReading r = serving();
    EXPECT_EQ(look(r).clients_tile.value, "0");
    EXPECT_EQ(look(r).clients_tile.detail, tr_text("main.tile_clients_detail", {{"total", 0}}));
    // Nobody connected is neither good nor bad, so the tile has no tone until someone is.
    EXPECT_EQ(look(r).clients_tile.kind, "");
    // Two of three are connected, so the value is "2" and the detail gives the total of 3; ghost
    // rows that are off still count in the total.
    r.clients = {ClientRow{"a", true}, ClientRow{"b", false}, ClientRow{"c", true}};
    DashboardLook l = look(r);
    EXPECT_EQ(l.connected, 2);
    EXPECT_EQ(l.clients_tile.value, "2");
    EXPECT_EQ(l.clients_tile.detail, tr_text("main.tile_clients_detail", {{"total", 3}}));
    EXPECT_EQ(l.clients_tile.kind, "ok");
}

TEST_F(DashboardRules, PlanBannerMode) {
    // One connected client out of two is enough to show that the network works, which lowers the
    // banner from alert to info.
    const ojson someone_connected = ojson::array({{{"Name", "a"}, {"connected", false}}, {{"Name", "b"}, {"connected", true}}});
    struct Case {
        const char* what;
        std::function<void(AgentStatus&)> change;
        // An empty mode and "none" are different answers: "none" decides that there is no banner,
        // while an empty one decides nothing yet.
        std::optional<std::string> mode;
    } cases[] = {
        {"plan not known yet", [](auto& s) { s.plan_known = false; }, std::nullopt},
        {"plan with the relay", [](auto& s) { s.plan_no_relay = false; }, "none"},
        {"no relay, CGNAT, nothing works", [](auto&) {}, "alert"},
        {"no relay, every blocking classification",
         [](auto& s) { s.upnp_diagnose = "upnp_ok_but_port_refused"; }, "alert"},
        {"no relay, CGNAT, a client connected", [&](auto& s) { s.connected_users = someone_connected; }, "info"},
        {"no relay, CGNAT, yet the port opened",
         [](auto& s) { s.upnp = ApplyResult{true, {"VPN UDP/51820"}, {}, {}}; }, "info"},
        {"no relay, opened list without a router",
         [](auto& s) { s.upnp = ApplyResult{false, {"VPN UDP/51820"}, {}, {}}; }, "alert"},
        {"no relay, own public address", [](auto& s) { s.no_nat = true; }, "info"},
        {"no relay, the router is fine", [](auto& s) { s.upnp_diagnose = "public_ip_on_router"; }, "info"},
        // While a network check runs the banner keeps what it shows.
        {"no relay, no diagnosis yet", [](auto& s) { s.upnp_diagnose.reset(); }, std::nullopt},
        {"no relay, CGNAT, the router's answer not back yet", [](auto& s) { s.upnp.reset(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentStatus s;
        // The starting point is the worst case: plan known, no relay in it, CGNAT and nothing
        // opened, which gives "alert". Each case then changes one fact. An opened list lowers it
        // to "info" only when the first field of the result is true as well; the same list with
        // false stays at "alert".
        s.plan_known = true;
        s.plan_no_relay = true;
        s.upnp_diagnose = "router_wan_private_or_cgnat";
        s.upnp = ApplyResult{false, {}, {}, {}};
        c.change(s);
        EXPECT_EQ(plan_banner_mode(s), c.mode);
    }
}

TEST_F(DashboardRules, FirstCharsCountsCharactersNotCodeUnits) {
    // Each emoji takes two of QString's 16-bit units, so this text has 5 characters in 8 units.
    // Four characters are 7 units; cutting after 4 units would leave just two emoji.
    QString text = QString::fromUtf8("🙂🙂🙂ab");
    EXPECT_EQ(first_chars(text, 4), QString::fromUtf8("🙂🙂🙂a"));
    // A limit beyond the length returns the text whole, with no padding.
    EXPECT_EQ(first_chars(text, 40), text);
    EXPECT_EQ(first_chars("", 3), "");
}

}  // namespace
}  // namespace ovrin::ui
