// The agent runtime's relay coordinator hears the router through the runtime's
// UPnP service: a router that answers but refuses the port makes a relay case
// of a diagnosis that only looked at addresses. Against a scripted router on loopback.
#include "tandrel/runtime/agent_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "lib/testutil.h"
#include "servers.h"
#include "unit/tandrel/relay/fakes.h"

namespace ovrin::tandrel::upnp {
namespace {

using testing::PyServer;
using testing::TempDir;

const ojson ROUTER_DIAGNOSIS = {{"upnp_wan_ip", "11.0.0.2"}, {"external_ip", "11.0.0.2"},
                                {"classification", "public_ip_on_router"}, {"host_public_ip", false},
                                {"notes", ojson::array()}};

TEST(AgentRuntimePortStatus, TheRoutersRefusalReachesTheCoordinator) {
    struct Case {
        const char* host;
        bool upnp;  // the host runs the UPnP renewal
        const char* classification;
    };
    const Case cases[] = {
        {"background agent, or the desktop behind a router", true, "upnp_ok_but_port_refused"},
        {"the desktop on a machine with its own public address", false, "public_ip_on_router"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        TempDir dir;
        // The port is another host's, and the router will not give it up.
        PyServer igd("fake_igd.py", {"--mapping", "51820/UDP/10.1.1.1", "--refuse-delete", "606"});
        config::Settings settings(ojson{{"upnp", {{"root_url", igd.url("/rootDesc.xml")}}},
                                        {"network", {{"probe_host", "127.0.0.1"}}},
                                        {"data_dir", (dir / "data").string()}});
        auto conf = dir.write("UPNP_conf.yaml", "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n");
        auto backend = std::make_shared<testing::FakeBackend>(dir.write("wg0.conf", "[Interface]\nListenPort = 51820\n"));
        testing::FakeTunnels tunnels;

        runtime::AgentRuntime agent(settings, backend, base::logger("agent_service"));
        if (c.upnp) {
            auto svc = agent.start_upnp(conf, 3600);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!svc->last_result() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(svc->last_result());
            ASSERT_TRUE(svc->last_result()->router);
            ASSERT_FALSE(svc->last_result()->errors.empty()) << svc->last_result()->to_json().dump();
        }
        runtime::RelayOptions relay;
        relay.seams.diagnose = [] { return ROUTER_DIAGNOSIS; };
        relay.tunnel_ops = tunnels.ops();
        auto coordinator = agent.make_coordinator(std::move(relay));
        EXPECT_EQ(coordinator->check_network(0)["classification"], c.classification);
        agent.stop();
        EXPECT_EQ(agent.upnp(), nullptr);
    }
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
