// The service, the miniupnpc client and the command against a scripted router
// on loopback (reached through its root description URL: no search on the network).
#include "tandrel/DDNS/api_DDNS.h"
#include "tandrel/system/netutil.h"
#include "tandrel/upnp/main.h"
#include "tandrel/upnp/upnp.h"

#include "base/log.h"
#include "base/process.h"
#include "lib/testutil.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ovrin::tandrel::upnp {
namespace {

using testing::PyServer;
using testing::TempDir;

const char* VPN =
    "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  Description: Vpn server\n"
    "  NewLeaseDuration: 130\n";

config::Settings settings_for(const std::string& root_url) {
    return config::Settings(ojson{{"upnp", {{"root_url", root_url}}}, {"network", {{"probe_host", "127.0.0.1"}}}});
}

// Reads the table from the router itself, so a test sees what was really mapped and not what the
// client reports. Without an answer the result is null, and comparisons against its entries fail.
ojson mappings(const PyServer& igd) {
    auto r = netutil::http_get(igd.url("/mappings"), 5);
    return r ? ojson::parse(r->body) : ojson();
}

TEST(Miniupnpc, PrefersWanIpConnectionWhateverTheDeviceOrder) {
    // The DDNS updater asks for WANIPConnection alone: a PPP-only router is none.
    struct Case {
        const char* services;
        const char* chosen;
        const char* chosen_ip_only;  // nullptr: no router
    } cases[] = {{"ip", "WANIPConnection", "WANIPConnection"},
                 {"ppp", "WANPPPConnection", nullptr},
                 {"ppp,ip", "WANIPConnection", "WANIPConnection"}};
    for (const auto& c : cases) {
        // A router for each case, since the services it offers are fixed by its arguments when it
        // starts.
        PyServer igd("fake_igd.py", {"--services", c.services});
        const config::Settings settings = settings_for(igd.url("/rootDesc.xml"));
        Igd s = find_igd(settings);
        ASSERT_TRUE(s) << c.services;
        EXPECT_NE(s->service_type().find(c.chosen), std::string::npos) << c.services << ": " << s->service_type();
        Igd ip = DDNS::find_wan_ip_router(settings);
        // With "ppp" alone, find_igd() still finds a router but the DDNS search must not; both
        // sides are reduced to whether there is one before the name is compared.
        ASSERT_EQ(ip != nullptr, c.chosen_ip_only != nullptr) << c.services;
        if (ip) {
            EXPECT_NE(ip->service_type().find(c.chosen_ip_only), std::string::npos) << c.services;
        }
    }
}

TEST(Miniupnpc, RefusalsCarryCodeAndName) {
    PyServer igd("fake_igd.py", {"--mapping", "51820/UDP/10.1.1.1"});
    Igd s = find_igd(settings_for(igd.url("/rootDesc.xml")));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_external_ip_address(), "11.0.0.2");
    EXPECT_EQ(s->get_specific_port_mapping_entry(51820, "UDP"), "10.1.1.1");
    try {
        s->add_port_mapping(51820, "UDP", 51820, "127.0.0.1", "x", 0);
        FAIL() << "no refusal";
    } catch (const UpnpError& e) {
        EXPECT_EQ(e.code(), 718);
        EXPECT_STREQ(e.what(), "718 ConflictInMappingEntry");
    }
    // No mapping exists for port 1 over TCP, so the router refuses the deletion and the refusal
    // arrives as an exception.
    EXPECT_THROW(s->delete_port_mapping(1, "TCP"), UpnpError);
}

TEST(Miniupnpc, NoRouterAtTheUrl) {
    // A refused connection gives an empty pointer, not an exception.
    EXPECT_FALSE(find_igd(settings_for("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x.xml")));
}

TEST(Miniupnpc, PermanentLeaseRetryOverTheWire) {
    TempDir t;
    // The router turns down every lease but 0. The entry asks for 130, so that request fails and
    // the port opens only through a second one with lease 0, which is the lease the table then
    // shows.
    PyServer igd("fake_igd.py", {"--refuse-lease", "nonzero", "--log", (t / "log").string()});
    auto r = apply_ports(settings_for(igd.url("/rootDesc.xml")), t.write("p.yaml", VPN));
    EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
    EXPECT_EQ(mappings(igd)["51820/UDP"]["lease"], "0");
    EXPECT_EQ(mappings(igd)["51820/UDP"]["client"], "127.0.0.1") << "the probe route's address";
}

// Members are built in the order declared, and the service needs all the others: the router's URL,
// the path of the port file and the list its callback fills. The tests run cycles by calling
// tick() themselves, so the interval of 120 plays no part.
class Service : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<PyServer> igd = std::make_unique<PyServer>("fake_igd.py", std::vector<std::string>{});
    fs::path conf = dir.write("UPNP_conf.yaml", VPN);
    std::vector<ApplyResult> changes;
    UpnpService service{settings_for(igd->url("/rootDesc.xml")), conf, 120,
                        [this](const ApplyResult& r) { changes.push_back(r); }};
};

TEST_F(Service, WritesStateFileAfterEachCycle) {
    // The same clock and unit as the ts field, taken before the cycle so that the two can be
    // compared.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    service.tick();
    ojson state = ojson::parse(testing::read_file(dir / "upnp_estado.json"));
    ASSERT_EQ(state.size(), 5u);
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    // The order is checked as well as the names: the fields of the result come first and the time
    // is added at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"router", "opened", "closed", "errors", "ts"}));
    EXPECT_GE(state["ts"].get<double>(), before);
    EXPECT_EQ(state["opened"], ojson::array({"VPN UDP/51820"}));
    ASSERT_TRUE(service.last_result());
    EXPECT_EQ(service.last_result()->opened, state["opened"].get<std::vector<std::string>>());
}

TEST_F(Service, CallsBackOnlyWhenWhatIsOpenChanges) {
    service.tick();
    service.tick();
    // The first cycle has nothing to be compared with, so it does not count as a change even
    // though it opens a port.
    EXPECT_TRUE(changes.empty()) << "first cycle and an identical one";

    set_port_active(conf, "VPN", false);
    service.tick();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].closed, std::vector<std::string>{"VPN UDP/51820"});

    // With the router gone the next cycle cannot reach it, and losing the router counts as a
    // change too.
    igd->kill();
    service.tick();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[1].router);

    service.tick();  // no router again, with a new time in the error text
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(Service, PortOrderDoesNotCountAsChange) {
    dir.write("UPNP_conf.yaml", std::string(VPN) + "- Name: B\n  ExternalPort: 5000\n  Active: true\n");
    service.tick();
    // The same two ports in reverse order, plus an entry without an external port that cannot be
    // opened. Neither the order nor the extra entry alters what is open, so the callback stays
    // silent.
    dir.write("UPNP_conf.yaml", "- Name: B\n  ExternalPort: 5000\n  Active: true\n" + std::string(VPN) +
                                    "- Name: broken\n  Active: true\n");
    service.tick();
    EXPECT_TRUE(changes.empty());
}

TEST(ServiceFailures, FailingCallbackAndBadFile) {
    TempDir dir;
    PyServer igd("fake_igd.py", {});
    auto conf = dir.write("UPNP_conf.yaml", VPN);
    base::LogCapture logs;
    // The callback throws each time it runs. The first cycle does not call it, the second does
    // because VPN was closed, and tick() must log the exception and not pass it on.
    UpnpService service(settings_for(igd.url("/rootDesc.xml")), conf, 120,
                        [](const ApplyResult&) { throw std::runtime_error("boom"); });
    service.tick();
    set_port_active(conf, "VPN", false);
    EXPECT_NO_THROW(service.tick());
    EXPECT_TRUE(logs.contains("UPnP state changed: requesting a connection mode re-check"));
    EXPECT_TRUE(logs.contains("WARNING tandrel.upnp.upnp: UPnP change callback failed: boom"));

    // Kept to show later that a failed cycle does not overwrite the state file.
    const std::string state = testing::read_file(dir / "upnp_estado.json");
    dir.write("UPNP_conf.yaml", "not: a list\n");
    service.start();
    // The cycle now runs in the background, so its error is awaited for up to 30 seconds (1500
    // waits of 20 ms).
    for (int i = 0; i < 1500 && !service.last_error(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service.stop();
    ASSERT_TRUE(service.last_error());
    EXPECT_EQ(*service.last_error(), conf.string() + ": expected a list of ports");
    EXPECT_TRUE(logs.contains("UpnpService: " + conf.string() + ": expected a list of ports"));
    EXPECT_EQ(testing::read_file(dir / "upnp_estado.json"), state) << "the previous state stays";
    // Still the result of the second tick: a cycle that fails to load the port file sets the error
    // and leaves the last result alone.
    EXPECT_EQ(service.last_result()->closed, std::vector<std::string>{"VPN UDP/51820"});
}

TEST(Command, OnceLineAndExitStatus) {
    TempDir dir;
    PyServer igd("fake_igd.py", {});
    const std::string upnp = std::string(OVRIN_TEST_PROGRAMS) + "/upnp";
    auto conf = dir.write("UPNP_conf.yaml", "- Name: VPN ñ\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n");
    // Each run rewrites the same config.yaml and hands it over through OVRIN_CONFIG, so only the
    // root URL and the extra arguments differ between runs.
    auto run_with = [&](const std::string& root_url, std::vector<std::string> extra) {
        dir.write("config.yaml", "upnp:\n  root_url: " + root_url + "\nnetwork:\n  probe_host: 127.0.0.1\n");
        base::Command c;
        c.argv = {upnp, "--once"};
        c.argv.insert(c.argv.end(), extra.begin(), extra.end());
        c.env["OVRIN_CONFIG"] = (dir / "config.yaml").string();
        return base::run_real(c);
    };
    // The options -u and -uc must be told apart although one begins with the other; the next run
    // gives the port file in the long form.
    auto ok = run_with(igd.url("/rootDesc.xml"), {"-u", "-uc", conf.string()});
    EXPECT_EQ(ok.code, 0) << ok.err;
    // The whole output is compared: a single JSON line, with the ñ written as it is and without
    // the ts field of the state file.
    EXPECT_EQ(ok.out, "{\"router\": true, \"opened\": [\"VPN ñ UDP/51820\"], \"closed\": [], \"errors\": []}\n");

    auto none = run_with("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/rootDesc.xml",
                         {"--upnp_conf=" + conf.string()});
    // Without a router the command still prints its result on standard output, and the exit status
    // reports the failure.
    EXPECT_EQ(none.code, 1);
    ojson r = ojson::parse(none.out);
    EXPECT_EQ(r["router"], false);
    EXPECT_EQ(r["errors"].size(), 1u);

    auto bad = run_with(igd.url("/rootDesc.xml"), {"-uc", (dir / "missing.yaml").string()});
    // An unreadable port file gives no result at all: standard output stays empty and the reason
    // goes to standard error.
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("missing.yaml"), std::string::npos) << bad.err;

    dir.write("config.yaml", "upnp_conf: " + conf.string() + "\n");
    base::Command v;
    v.argv = {upnp, "--version"};
    EXPECT_EQ(base::run_real(v).out, "3.0.3\n");
    v.argv = {upnp, "--interval", "soon"};
    auto bad_interval = base::run_real(v);
    // Wrong usage exits with 2, which sets it apart from the 1 of a cycle that failed.
    EXPECT_EQ(bad_interval.code, 2);
    EXPECT_NE(bad_interval.err.find("argument --interval: invalid float value: 'soon'"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
