#include "tandrel/relay/relay_mode.h"

#include "base/log.h"
#include "fakes.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace ovrin::tandrel::relay_mode;
using ovrin::testing::FakeBackend;
using ovrin::testing::FakeTunnels;
using ovrin::testing::TempDir;

namespace {

// Only the two fields that the cases vary are parameters; the null addresses and empty notes keep
// the shape of a full diagnosis.
ojson diag(const std::string& classification, bool host_public = false) {
    return {{"upnp_wan_ip", nullptr}, {"external_ip", nullptr}, {"classification", classification},
            {"host_public_ip", host_public}, {"notes", ojson::array()}};
}
// Also the reading a World gives when no diagnoses are scripted, so a test that scripts none has
// an open network.
const ojson GOOD = diag("public_ip_on_router");

// Serves both as the record inside an order and as the default answer to relay_enable; a test that
// must tell the two apart changes the answer.
const ojson RECORD = {{"endpoint", "relay.example:51999"}, {"public_key", "RELAYPUB"}, {"tunnel_ip", "10.99.0.7"},
                      {"client_endpoint", "relay.example:40007"}, {"name", "Madrid 1"}};

// The backend session: answers and failures scripted, calls counted.
struct FakeApi : RelayApi {
    ojson prov = {{"state", "ready"}, {"mode", "direct"}};
    ojson enable_answer = RECORD;
    // Affects the three calls alike and can be switched in the middle of a test. The counters, and
    // the key, are recorded before the throw, so a failed call still counts.
    bool fail = false;
    int enables = 0, disables = 0, provisionings = 0;
    std::string last_key;
    ojson provisioning() override {
        ++provisionings;
        if (fail) throw std::runtime_error("backend down");
        return prov;
    }
    ojson relay_enable(const std::string& key) override {
        ++enables;
        last_key = key;
        if (fail) throw std::runtime_error("backend down");
        return enable_answer;
    }
    ojson relay_disable() override {
        ++disables;
        if (fail) throw std::runtime_error("backend down");
        return {{"status", "released"}};
    }
};

// The hooks given to the coordinator capture this World and its tunnels by address, so a World
// must stay where it was built. The coordinator is declared last and is therefore destroyed before
// what its hooks refer to.
struct World {
    TempDir dir;
    FakeTunnels tunnels;
    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
    std::deque<ojson> readings;  // next diagnoses; the last one repeats
    int diagnoses = 0;
    // In the coordinator's seconds; the start value only matters as the base for the differences
    // the tests add.
    double clock = 1000;
    // Read through a hook at call time, so a test can set it after the coordinator exists.
    std::optional<ojson> port_status;
    // Modes in the order they were announced, and the ids of the machines reported as having taken
    // over as server.
    std::vector<std::string> changes, replaced;
    std::unique_ptr<RelayCoordinator> coord;

    // Without the api the coordinator gets a null session, the case of a service that cannot query
    // the backend. The relay_settings object becomes the "relay" section of the settings.
    explicit World(bool with_api = true, ojson relay_settings = ojson::object()) {
        auto conf = dir.write("wg0.conf", "[Interface]\nListenPort = 51820\n");
        backend = std::make_shared<FakeBackend>(conf);
        // The server's own interface is already up, as on a machine that is serving; the relay's
        // interface is not.
        tunnels.up.insert("wg0");
        ovrin::tandrel::config::Settings s(
            ojson{{"data_dir", dir.path().string()}, {"device_id", "this-machine"}, {"relay", relay_settings}});
        Seams seams;
        seams.diagnose = [this] {
            ++diagnoses;
            ojson d = readings.empty() ? GOOD : readings.front();
            // The last reading stays in the queue. With {CGNAT, GOOD} the first diagnosis takes
            // CGNAT, and the second and later ones get GOOD.
            if (readings.size() > 1) readings.pop_front();
            return d;
        };
        seams.now = [this] { return clock; };
        coord = std::make_unique<RelayCoordinator>(
            s, backend, with_api ? std::shared_ptr<RelayApi>(api) : nullptr,
            [this](const std::string& mode, const Lines&) { changes.push_back(mode); },
            [this] { return port_status; }, [this](const std::string& other) { replaced.push_back(other); }, seams,
            tunnels.ops());
    }
    // Replaces the whole script, dropping readings not yet used. It does not touch a diagnosis the
    // coordinator already holds, so a test may also have to move the clock.
    void reads(std::initializer_list<ojson> ds) { readings.assign(ds.begin(), ds.end()); }
    // Puts the coordinator in relay mode through a relay order.
    void go_relay() {
        // The order carries its record, so this makes no backend call and leaves the api counters
        // at zero. A failed ASSERT here ends only this helper, not the test that called it.
        coord->handle_order({{"action", "reconfigure"}, {"relay", RECORD}});
        ASSERT_EQ(coord->mode(), RELAY);
    }
    // Compares whole lines, not parts of them.
    bool has(const Lines& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

}  // namespace

// The reason follows the classification alone, while the need also looks at the host: CGNAT with a
// public IP on the host keeps its CGNAT reason but needs no relay. Null and empty diagnoses must
// give the general reason instead of throwing.
TEST(RelayDecision, NeedsRelayAndReasons) {
    struct Case {
        ojson d;
        bool needs;
        std::string reason;
    } cases[] = {
        {ojson::object(), false, "the network does not accept incoming connections"},
        {nullptr, false, "the network does not accept incoming connections"},
        {diag(CGNAT), true, "the router has no public IP of its own (CGNAT)"},
        {diag(NO_UPNP), true, "could not open the port on the router (no UPnP)"},
        {diag(WAN_DIFF), true, "there is another NAT above the router (the ISP)"},
        {diag(UPNP_NO_PORT), true, "the router does not allow opening the port via UPnP"},
        {diag(CGNAT, /*host_public=*/true), false, "the router has no public IP of its own (CGNAT)"},
        {diag(NO_NAT, true), false, "the network does not accept incoming connections"},
        {GOOD, false, "the network does not accept incoming connections"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_relay(c.d), c.needs) << c.d.dump();
        EXPECT_EQ(relay_reason(c.d), c.reason) << c.d.dump();
    }
}

// Ids are compared without surrounding spaces, so " abc " in the settings and "abc  " from the
// backend are the same machine. A missing or empty id from the backend proves nothing and gives no
// value; a real mismatch returns the other id.
TEST(RelayDecision, EquipoAjenoNeedsBothIds) {
    TempDir d;
    ovrin::tandrel::config::Settings mine(ojson{{"data_dir", d.path().string()}, {"device_id", " abc "}});
    EXPECT_FALSE(equipo_ajeno(mine, ojson::object()).has_value());
    EXPECT_FALSE(equipo_ajeno(mine, {{"device_id", ""}}).has_value());
    EXPECT_FALSE(equipo_ajeno(mine, {{"device_id", "abc  "}}).has_value());
    EXPECT_EQ(equipo_ajeno(mine, {{"device_id", "other"}}), "other");
}

TEST(RelayApply, BackendDecidesFirst) {
    {  // another machine is the server: step down
        World w;
        w.go_relay();
        // The answer also asks for relay and brings a record, yet the foreign device id wins: the
        // tunnel is stopped and the network is not diagnosed.
        Lines lines = w.coord->apply({{"device_id", "other-box"}, {"mode", "relay"}, {"relay", RECORD}});
        EXPECT_EQ(lines.front(),
                  "This machine no longer hosts your Ovrin server: another one does now. Stopping serving here.");
        EXPECT_TRUE(w.has(lines, "Relay tunnel stopped."));
        EXPECT_EQ(w.replaced, std::vector<std::string>{"other-box"});
        EXPECT_EQ(w.coord->mode(), DIRECT);
        EXPECT_EQ(w.diagnoses, 0);
    }
    {  // relay with a record: the key is registered again and the answer used
        World w;
        // Port 40999 differs from the 40007 in the record, so the override checked below shows
        // which of the two was used.
        w.api->enable_answer["client_endpoint"] = "relay.example:40999";
        w.coord->apply({{"device_id", "this-machine"}, {"device_token", "tok"}, {"mode", "relay"}, {"relay", RECORD}});
        EXPECT_EQ(w.api->enables, 1);
        EXPECT_EQ(w.api->last_key, w.coord->tunnel().public_key());
        EXPECT_EQ(w.coord->mode(), RELAY);
        EXPECT_EQ(w.backend->client_endpoint_override(), "relay.example:40999");
        EXPECT_EQ(w.diagnoses, 0);
    }
    {  // relay order without the record counts as direct: the network decides
        World w;
        w.reads({diag(CGNAT)});
        Lines lines = w.coord->apply({{"mode", "relay"}});
        EXPECT_EQ(lines.front(), "Enabling relay mode: the router has no public IP of its own (CGNAT).");
        EXPECT_EQ(w.coord->mode(), RELAY);
    }
    {  // plan without relay: direct, quietly, without even asking the network
        World w;
        // A blocked network is scripted on purpose: if the plan were not looked at first, this
        // reading would lead to a relay request.
        w.reads({diag(CGNAT)});
        EXPECT_TRUE(w.coord->apply({{"mode", "direct"}, {"plan", {{"name", "free"}, {"relay", false}}}}).empty());
        EXPECT_EQ(w.diagnoses, 0);
        EXPECT_EQ(w.coord->mode(), DIRECT);
        EXPECT_TRUE(w.coord->plan_excludes_relay());
    }
    {  // relay switched off in the settings
        World w(true, {{"enabled", false}});
        w.reads({diag(CGNAT)});
        w.coord->apply({{"mode", "direct"}});
        EXPECT_EQ(w.coord->mode(), DIRECT);
        EXPECT_EQ(w.api->enables, 0);
    }
}

// A NO_UPNP reading is checked again within the same apply, though the clock stands still:
// followed by GOOD it requests nothing, followed by another NO_UPNP it requests once. WAN_DIFF is
// acted on at once.
TEST(RelayApply, NoUpnpNeedsASecondReading) {
    struct Case {
        std::vector<ojson> readings;
        bool requested;
    } cases[] = {
        {{diag(NO_UPNP), GOOD}, false},
        {{diag(NO_UPNP), diag(NO_UPNP)}, true},
        {{diag(WAN_DIFF)}, true},  // a firm reading
        {{GOOD}, false},
    };
    for (const auto& c : cases) {
        World w;
        w.readings.assign(c.readings.begin(), c.readings.end());
        w.coord->apply({{"mode", "direct"}});
        EXPECT_EQ(w.api->enables, c.requested ? 1 : 0) << c.readings[0].dump();
        EXPECT_EQ(w.coord->mode(), c.requested ? RELAY : DIRECT);
    }
}

TEST(RelayApply, DiagnosisIsReusedForAMinute) {
    World w;
    w.coord->apply({{"mode", "direct"}});
    w.clock += 30;
    w.coord->apply({{"mode", "direct"}});
    EXPECT_EQ(w.diagnoses, 1);
    // Now 61 s after the first diagnosis but 31 s after its reuse. The second diagnosis shows that
    // age counts from when the reading was taken, and that reusing it does not extend it.
    w.clock += 31;
    w.coord->apply({{"mode", "direct"}});
    EXPECT_EQ(w.diagnoses, 2);
}

// The device token identifies the owner of the key. The same token keeps the key across applies; a
// new token makes a new key before relay_enable is called, which is where last_key is recorded.
TEST(RelayApply, KeyOfAnotherOwnerIsReplacedBeforeUse) {
    World w;
    w.coord->apply({{"device_token", "tok-A"}, {"mode", "relay"}, {"relay", RECORD}});
    std::string first = w.api->last_key;
    w.coord->apply({{"device_token", "tok-A"}, {"mode", "relay"}, {"relay", RECORD}});
    EXPECT_EQ(w.api->last_key, first);
    w.coord->apply({{"device_token", "tok-B"}, {"mode", "relay"}, {"relay", RECORD}});
    EXPECT_NE(w.api->last_key, first) << "the relay must learn the new key";
}

// The diagnosis itself is GOOD in each case, and only the port result can change it. That takes a
// router that answered and an error for the VPN port; a refused SSH port or no router leaves the
// classification alone. The correction adds one note.
TEST(RelayPortCorrection, RefusedMappingMeansRelay) {
    struct Case {
        std::optional<ojson> result;
        std::string classification;
    } cases[] = {
        {ojson{{"router", true}, {"opened", ojson::array()}, {"closed", ojson::array()}, {"errors", {"VPN: 501"}}},
         UPNP_NO_PORT},
        {ojson{{"router", true}, {"opened", {"VPN UDP/51820"}}, {"errors", {"SSH: 501"}}}, "public_ip_on_router"},
        {ojson{{"router", false}, {"opened", ojson::array()}, {"errors", {"no router"}}}, "public_ip_on_router"},
        {std::nullopt, "public_ip_on_router"},  // no cycle yet
    };
    for (const auto& c : cases) {
        World w;
        w.port_status = c.result;
        ojson d = w.coord->check_network(0);
        EXPECT_EQ(d["classification"], c.classification);
        EXPECT_EQ(needs_relay(d), c.classification == UPNP_NO_PORT);
        EXPECT_EQ(d["notes"].size(), c.classification == UPNP_NO_PORT ? 1u : 0u);
    }
}

TEST(RelayWatchdog, DirectModeWantsTwoBlockedChecks) {
    World w;
    w.coord->adopt();
    // The blocked count goes 1, back to 0, 1, 2, so the request comes at the fourth check. The
    // clock does not move between checks, so the watchdog takes a fresh reading each time instead
    // of reusing the last.
    w.reads({diag(CGNAT), GOOD, diag(CGNAT), diag(CGNAT)});
    EXPECT_TRUE(w.coord->watchdog().empty());
    EXPECT_TRUE(w.coord->watchdog().empty()) << "a good check starts the count again";
    EXPECT_TRUE(w.coord->watchdog().empty());
    Lines lines = w.coord->watchdog();
    EXPECT_EQ(lines.front(), "Enabling relay mode: the router has no public IP of its own (CGNAT).");
    EXPECT_EQ(w.coord->mode(), RELAY);
    EXPECT_EQ(w.api->enables, 1);
}

TEST(RelayWatchdog, RecheckRequestActsOnOneConfirmedReading) {
    World w;
    w.reads({diag(CGNAT)});
    // Takes the place of the first of the two blocked checks, so a single watchdog call is enough.
    // The one scripted reading repeats, so a confirming diagnosis would see CGNAT too.
    w.coord->pedir_revision("router changed");
    EXPECT_FALSE(w.coord->watchdog().empty());
    EXPECT_EQ(w.coord->mode(), RELAY);

    World none(false);  // without a session nothing is asked for
    none.reads({diag(CGNAT)});
    none.coord->pedir_revision("x");
    EXPECT_TRUE(none.coord->watchdog().empty());
    EXPECT_TRUE(none.coord->watchdog().empty());
    EXPECT_EQ(none.diagnoses, 0);
}

TEST(RelayWatchdog, RelayModeStaysUnlessAutoDirect) {
    const std::string stay =
        "The router now accepts direct connections. The relay stays active: switching modes would force clients "
        "to download their configuration again.";
    for (bool auto_direct : {false, true}) {
        World w(true, {{"auto_direct", auto_direct}});
        w.go_relay();
        // A live handshake keeps the silent-tunnel path out of this test.
        w.tunnels.handshake = {{"online", true}};
        w.reads({GOOD});
        // One good check is not enough to act or even to report; the second is where the two
        // settings part.
        EXPECT_TRUE(w.coord->watchdog().empty());
        Lines second = w.coord->watchdog();
        if (!auto_direct) {
            EXPECT_EQ(second, Lines{stay});
            EXPECT_EQ(w.coord->watchdog(), Lines{stay}) << "again at every further check";
            EXPECT_EQ(w.coord->mode(), RELAY);
            EXPECT_EQ(w.api->disables, 0);
        } else {
            EXPECT_TRUE(w.has(second, "Port released on the relay."));
            EXPECT_TRUE(w.has(second, "Clients connect directly to your connection again."));
            EXPECT_EQ(w.coord->mode(), DIRECT);
            EXPECT_EQ(w.api->disables, 1);
        }
    }
}

TEST(RelayWatchdog, SilentTunnelIsRegisteredAgain) {
    World w;
    w.go_relay();  // raised at clock 1000, up, no handshake
    int before = w.api->enables;
    ovrin::base::LogCapture logs;
    w.clock += 10;
    w.coord->watchdog();
    EXPECT_EQ(w.api->enables - before, 0) << "10 s without a handshake is still fine";
    // The clock is now 40 s past the raising of the tunnel, beyond the 30 s limit, so the key is
    // registered once more.
    w.clock += 30;
    w.coord->watchdog();
    EXPECT_EQ(w.api->enables - before, 1);
    EXPECT_TRUE(logs.contains("relay tunnel has had no handshake for 30 s"));

    // Adopted from disk, down: raised again from the file.
    World a(false);
    // Writes only the file; the interface is not in the fake's set of those up, so adopt finds
    // relay mode with its tunnel down.
    a.coord->tunnel().write_conf(RECORD);
    EXPECT_EQ(a.coord->adopt(), RELAY);
    EXPECT_EQ(a.coord->watchdog(), Lines{"Relay tunnel brought back up."});
    EXPECT_EQ(a.tunnels.count("up wg-relay"), 1u);
}

TEST(RelayOrders, FollowTheBackend) {
    {
        World w;
        w.go_relay();
        EXPECT_EQ(w.api->enables, 0) << "an order's record is followed without asking";
        Lines lines = w.coord->handle_order({{"action", "disable"}});
        EXPECT_TRUE(w.has(lines, "Relay tunnel stopped."));
        EXPECT_EQ(w.coord->mode(), DIRECT);
        // Reads the mode from disk again, so stopping the tunnel must also have removed what marks
        // relay mode there.
        EXPECT_EQ(w.coord->adopt(), DIRECT) << "a host started later must not raise the tunnel again";
        EXPECT_TRUE(std::filesystem::exists(w.coord->tunnel().key_path())) << "the key stays for a later request";
        EXPECT_EQ(w.changes, (std::vector<std::string>{RELAY, DIRECT}));
    }
    {
        World w(false);
        EXPECT_EQ(w.coord->handle_order({{"action", "reconfigure"}}),
                  Lines{"The backend cannot be queried from this service."});
        EXPECT_EQ(w.coord->last_error(), "no session to query the backend");
    }
    {
        World w;
        w.api->prov = {{"mode", "relay"}, {"relay", RECORD}};
        // An order without a record makes the coordinator ask the backend for its current state
        // and apply the answer.
        w.coord->handle_order({});
        EXPECT_EQ(w.api->provisionings, 1);
        EXPECT_EQ(w.coord->mode(), RELAY);
        w.api->fail = true;
        EXPECT_EQ(w.coord->refresh("x"), Lines{"Could not query the backend: backend down"});
    }
}

// The first apply stays direct because of the plan, despite the blocked network. A message without
// a plan is ignored; the one that brings relay requests it in the same call, without waiting for
// two watchdog checks.
TEST(RelayOrders, PlanThatTurnsRelayOnReevaluatesAtOnce) {
    World w;
    w.reads({diag(CGNAT)});
    w.coord->apply({{"mode", "direct"}, {"plan", {{"name", "free"}, {"relay", false}}}});
    EXPECT_TRUE(w.coord->handle_plan({{"nothing", 1}}).empty());
    Lines lines = w.coord->handle_plan({{"plan", {{"name", "pro"}, {"relay", true}}}});
    EXPECT_EQ(lines.front(), "Enabling relay mode: the router has no public IP of its own (CGNAT).");
    EXPECT_EQ(w.coord->mode(), RELAY);
}

TEST(RelayReevaluate, TheNetworkAlone) {
    {
        World w;
        EXPECT_EQ(w.coord->reevaluate(), Lines{"The network accepts direct connections; already serving that way."});
    }
    {
        // Relay switched off in the settings gives the same line as a plan without relay.
        World w(true, {{"enabled", false}});
        w.reads({diag(CGNAT)});
        EXPECT_EQ(w.coord->reevaluate(),
                  Lines{"The network does not accept incoming connections and the plan does not include relay."});
    }
    {
        World w;
        w.go_relay();
        w.reads({diag(CGNAT)});
        EXPECT_EQ(w.coord->reevaluate(), Lines{"The network still needs the relay."});
        // Mode and interface can disagree: still in relay mode, but with the tunnel gone, a
        // blocked reading raises it again instead of only reporting.
        w.tunnels.up.erase("wg-relay");
        w.clock += 100;
        EXPECT_EQ(w.coord->reevaluate().front(), "Relay tunnel up (relay.example:51999).");
        w.reads({GOOD});
        // Moves past the minute in which the blocked diagnosis could be reused, so that GOOD is
        // read. Unlike the watchdog, this goes back to direct after one good reading and without
        // auto_direct.
        w.clock += 100;
        EXPECT_TRUE(w.has(w.coord->reevaluate(), "Port released on the relay."));
        EXPECT_EQ(w.coord->mode(), DIRECT);
    }
    {
        World w(false);
        w.go_relay();
        EXPECT_EQ(w.coord->reevaluate(),
                  Lines{"The network accepts direct connections, but this service cannot notify the backend: open "
                        "the app."});
    }
}

TEST(RelayFailures, BecomeLinesAndKeepTheMode) {
    {
        World w;
        // The relay interface is brought up through restart, so that is the call that has to fail.
        // The mode changes only once the tunnel is up, and last_error keeps the bare cause without
        // the text put before it in the line.
        w.tunnels.fail_restart.insert("wg-relay");
        Lines lines = w.coord->handle_order({{"relay", RECORD}});
        EXPECT_EQ(lines, Lines{"Could not bring up the relay tunnel: wg-quick up wg-relay: failed"});
        EXPECT_EQ(w.coord->mode(), DIRECT);
        EXPECT_EQ(w.coord->last_error(), "wg-quick up wg-relay: failed");
    }
    {
        World w;
        w.api->fail = true;
        Lines lines = w.coord->request_relay(diag(CGNAT));
        // The line announcing the change comes first, so the failure is looked for at the end.
        EXPECT_EQ(lines.back(), "Could not enable relay mode: backend down");
        w.api->fail = false;
        // A call that succeeds but brings no relay fields must be handled like a failure, not
        // written out as a tunnel.
        w.api->enable_answer = {{"detail", "nothing"}};
        EXPECT_EQ(w.coord->request_relay(diag(CGNAT)).back(), "The backend returned no relay data.");
        EXPECT_EQ(w.coord->mode(), DIRECT);
    }
    {
        World w(false);
        EXPECT_EQ(w.coord->request_relay(diag(CGNAT)),
                  (Lines{"Enabling relay mode: the router has no public IP of its own (CGNAT).",
                         "This service cannot request the relay; do it from the app."}));
    }
}

TEST(RelayStatus, ModeNameAndClientEndpoint) {
    // The name and client endpoint come from the record of the order, and "up" from the fake's set
    // of interfaces.
    World w;
    EXPECT_EQ(w.coord->status()["mode"], "direct");
    w.go_relay();
    ojson st = w.coord->status();
    EXPECT_EQ(st["mode"], "relay");
    EXPECT_EQ(st["relay_name"], "Madrid 1");
    EXPECT_EQ(st["client_endpoint"], "relay.example:40007");
    EXPECT_EQ(st["interface"], "wg-relay");
    EXPECT_EQ(st["up"], true);
}

TEST(RelayService, LogsEachLineOfACheck) {
    World w;
    w.reads({diag(CGNAT)});
    // Lets the single tick below act; otherwise the first blocked check would return no lines and
    // nothing would be logged.
    w.coord->pedir_revision();
    // Leaves w.coord empty, but the hooks still point into w. Being declared after w, the shared
    // pointer and the service are destroyed before it.
    std::shared_ptr<RelayCoordinator> shared(std::move(w.coord));
    ovrin::base::LogCapture logs;
    // The service is not started, so the hour-long period plays no part and the one check is the
    // direct call to tick.
    RelayService svc(shared, 3600);
    svc.tick();
    EXPECT_TRUE(logs.contains("[relay] Enabling relay mode: the router has no public IP of its own (CGNAT)."));
}

