// What the controller says to the user: the network line chosen by the
// diagnosis, the firewall result, the mode summary, and the relay watch that
// tells the window when the mode changed.
#include <gtest/gtest.h>

#include "shell/i18n.h"
#include "integration/agent_relay.h"
#include "integration/agent_texts.h"
#include "lib/testutil.h"
#include "unit/tandrel/relay/fakes.h"

namespace ovrin::testing {
namespace {

using ojson = nlohmann::ordered_json;
using Lines = std::vector<std::string>;
namespace rm = tandrel::relay_mode;

// The language state is shared by the whole process, so it is reset on both sides of each test.
// Most expectations are literal English sentences: rewording the files under assets/i18n means
// changing them here as well.
class Texts : public ::testing::Test {
protected:
    void SetUp() override {
        shell::i18n::reset_for_tests();
        shell::i18n::set_texts_dir(fs::path(OVRIN_SOURCE_DIR) / "assets" / "i18n");
    }
    void TearDown() override { shell::i18n::reset_for_tests(); }
};

// An empty key stands for "nothing to say". An unknown classification, an empty object and a null
// diagnosis must all end there without throwing, since a diagnosis may be new or not made yet.
TEST_F(Texts, NetworkLineFollowsTheDiagnosis) {
    struct Case {
        ojson diagnosis;
        std::string key;
    };
    const Case cases[] = {
        // The machine's own public address wins over any classification.
        {{{"classification", "router_wan_private_or_cgnat"}, {"host_public_ip", true}}, "agent.net_no_nat"},
        {{{"classification", "public_ip_on_host"}, {"host_public_ip", false}}, "agent.net_no_nat"},
        {{{"classification", "public_ip_on_router"}}, "agent.net_public_router"},
        {{{"classification", "no_upnp_could_not_read_wan"}}, "agent.net_no_upnp"},
        {{{"classification", "router_wan_private_or_cgnat"}}, "agent.net_cgnat"},
        {{{"classification", "wan_public_but_diff_from_external"}}, "agent.net_wan_diff"},
        {{{"classification", "upnp_ok_but_port_refused"}}, "agent.net_upnp_no_port"},
        {{{"classification", "something_new"}}, ""},
        {ojson::object(), ""},
        {ojson(nullptr), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnosis.dump());
        EXPECT_EQ(integration::network_line_key(c.diagnosis), c.key);
        // Key and line must agree: "something_new" has no key and therefore no line, while
        // "public_ip_on_router" has both.
        EXPECT_EQ(integration::network_line(c.diagnosis, 51820).has_value(), !c.key.empty());
    }
    // Uses a port other than 51820, so a number fixed in the text instead of taken from the
    // argument would show up.
    EXPECT_EQ(integration::network_line({{"classification", "router_wan_private_or_cgnat"}}, 4500),
              "Your router has no public IP (CGNAT): port 4500 cannot be reached from the Internet.");
}

// Each code picks its own sentence, and the extra parameters matter only to some: backend is shown
// for "opened", and the error text is put unchanged at the end of the line for "failed".
TEST_F(Texts, FirewallResultsWithTheirParameters) {
    struct Case {
        std::string code;
        ojson params;
        std::string line;
    };
    const Case cases[] = {
        {"none", {{"port", 51820}, {"proto", "udp"}},
         "No firewall to manage on this machine; port 51820/udp is left as it is."},
        {"already", {{"port", 51820}, {"proto", "udp"}}, "The firewall already allows port 51820/udp."},
        {"inactive", {{"port", 51820}, {"proto", "udp"}}, "The firewall is off: port 51820/udp needs no rule."},
        {"opened", {{"port", 51820}, {"proto", "udp"}, {"backend", "firewalld"}},
         "Port 51820/udp opened in the firewall (firewalld)."},
        {"failed", {{"port", 51820}, {"proto", "udp"}, {"error", "ERROR: need root"}},
         "Could not open port 51820/udp in the firewall: ERROR: need root"},
    };
    for (const auto& c : cases) {
        tandrel::firewall::Result r;
        r.code = c.code;
        r.params = c.params;
        EXPECT_EQ(integration::firewall_line(r), c.line);
    }
}

// A plan without a name, or with a null one, leaves the gap empty, giving "changed: ." instead of
// an exception. The null row matters because reading a JSON null as a string throws in
// nlohmann::json.
TEST_F(Texts, ThePlanNameOfAPlanMessage) {
    EXPECT_EQ(integration::plan_changed_line({{"plan", {{"name", "pro"}, {"relay", true}}}}),
              "Your plan has changed: pro.");
    EXPECT_EQ(integration::plan_changed_line({{"plan", {{"relay", false}}}}), "Your plan has changed: .");
    EXPECT_EQ(integration::plan_changed_line({{"plan", {{"name", nullptr}}}}), "Your plan has changed: .");
}

// The first check compares with the looked-up text, so a new Spanish wording does not break it. It
// would also pass if the language had never changed, which is why the second check requires the
// result to differ from the English sentence.
TEST_F(Texts, TextsComeInTheAppsLanguage) {
    shell::i18n::set_language("es", false);
    EXPECT_EQ(integration::plan_changed_line({{"plan", {{"name", "pro"}}}}),
              shell::i18n::t("agent.plan_changed", {{"plan", "pro"}}));
    EXPECT_NE(integration::plan_changed_line({{"plan", {{"name", "pro"}}}}), "Your plan has changed: pro.");
}

// A coordinator whose tunnel lives in memory; relay orders switch its mode.
struct Relayed {
    // The folder and the tunnels are declared ahead of the coordinator, so they are still there
    // when it is destroyed.
    TempDir dir;
    FakeTunnels tunnels;
    std::shared_ptr<rm::RelayCoordinator> coordinator;

    Relayed() {
        tandrel::config::Settings settings(ojson{{"data_dir", dir.path().string()}});
        rm::Seams seams;
        // The diagnosis is fixed, so check_network gives the same result on any machine and
        // touches no router.
        seams.diagnose = [] { return ojson{{"classification", "public_ip_on_router"}}; };
        coordinator = std::make_shared<rm::RelayCoordinator>(
            settings, nullptr, nullptr, rm::RelayCoordinator::OnChange{}, rm::RelayCoordinator::PortStatus{},
            rm::RelayCoordinator::OnReplaced{}, seams, tunnels.ops());
    }
    // An order given while already in relay mode replaces the earlier one, which ModeSummary
    // relies on. The ASSERT leaves only this helper when it fails; the calling test goes on.
    void go_relay(std::optional<std::string> client_endpoint) {
        ojson relay = {{"endpoint", "11.0.0.10:51999"},
                       {"public_key", "cmVsYXkta2V5LXJlbGF5LWtleS1yZWxheS1rZXk9PT0="},
                       {"tunnel_ip", "10.99.0.2"}};
        // Without a value the member is left out altogether, not sent as null.
        if (client_endpoint) relay["client_endpoint"] = *client_endpoint;
        coordinator->handle_order({{"action", "enable"}, {"relay", relay}});
        ASSERT_EQ(coordinator->mode(), "relay");
    }
};

// Follows one coordinator through its states: none at all, not yet diagnosed, direct, then relay.
// The first two both give an empty list, so callers need no null check of their own.
TEST_F(Texts, ModeSummary) {
    EXPECT_EQ(integration::mode_summary(nullptr), Lines{});
    Relayed r;
    EXPECT_EQ(integration::mode_summary(r.coordinator.get()), Lines{}) << "nothing is known before a diagnosis";
    r.coordinator->check_network(0);
    EXPECT_EQ(integration::mode_summary(r.coordinator.get()),
              Lines{"Direct connection: clients come in through your router's port."});
    r.go_relay("11.0.0.10:40002");
    EXPECT_EQ(integration::mode_summary(r.coordinator.get()),
              Lines{"Serving through the Ovrin relay: clients connect via 11.0.0.10:40002."});
    // The second order names no client endpoint. The summary must show "-", neither the 40002
    // address of the previous order nor the relay's own endpoint on port 51999.
    r.go_relay(std::nullopt);
    EXPECT_EQ(integration::mode_summary(r.coordinator.get()),
              Lines{"Serving through the Ovrin relay: clients connect via -."});
}

// The watch remembers the mode it saw when it was made and compares on each tick. The sequence is
// direct, relay, relay, direct, so four ticks give two changes and two lines.
TEST_F(Texts, RelayWatchTellsTheWindowOnlyWhenTheModeChanged) {
    Relayed r;
    auto sink = std::make_shared<integration::LineQueue>();
    int summaries = 0;
    // The callback refers to r and summaries, so both must be declared before the watch to outlive
    // it.
    integration::RelayWatch watch(r.coordinator, sink, [&] {
        ++summaries;
        return Lines{"mode is " + r.coordinator->mode()};
    });
    watch.tick();
    EXPECT_TRUE(sink->empty()) << "same mode as when the watch was made";
    r.go_relay("11.0.0.10:40002");
    watch.tick();
    watch.tick();
    // Draining after two ticks shows that the second added nothing.
    EXPECT_EQ(sink->drain(), Lines{"mode is relay"});
    r.coordinator->handle_order({{"action", "disable"}});
    watch.tick();
    EXPECT_EQ(sink->pop(), "mode is direct");
    EXPECT_EQ(sink->pop(), std::nullopt);
    // One summary for the switch to relay and one for the way back; ticks without a change must
    // not even build the text.
    EXPECT_EQ(summaries, 2);
}

}  // namespace
}  // namespace ovrin::testing
