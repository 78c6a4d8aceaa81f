// The agent runtime as its hosts take it: a coordinator without a session that
// keeps the relay found on disk and follows the backend's orders, and the
// channel hooks, where those a host leaves empty are the coordinator's and
// those it gives stay its own.
#include "tandrel/runtime/agent_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "fakes.h"
#include "lib/testutil.h"

namespace ovrin::testing {
namespace {

namespace rt = tandrel::runtime;
namespace ws = tandrel::websocket;
using ojson = nlohmann::ordered_json;

const ojson GOOD = {{"upnp_wan_ip", nullptr}, {"external_ip", nullptr}, {"classification", "public_ip_on_router"},
                    {"host_public_ip", false}, {"notes", ojson::array()}};
const ojson RECORD = {{"endpoint", "relay.example:51999"}, {"public_key", "RELAYPUB"}, {"tunnel_ip", "10.99.0.7"},
                      {"client_endpoint", "relay.example:40007"}, {"name", "Madrid 1"}};
constexpr const char* KEPT_LINE = "relay kept from disk";

bool wait_for(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct World {
    TempDir dir;
    FakeTunnels tunnels;
    std::shared_ptr<FakeBackend> backend =
        std::make_shared<FakeBackend>(dir.write("wg0.conf", "[Interface]\nListenPort = 51820\n"));
    tandrel::config::Settings settings{ojson{{"data_dir", dir.path().string()}}};
    base::LogCapture logs;

    void relay_on_disk() {
        tandrel::relay::RelayTunnel t(settings, backend, tunnels.ops());
        t.write_conf(RECORD);
    }
    rt::RelayOptions relay() {
        rt::RelayOptions o;
        o.seams.diagnose = [] { return GOOD; };
        o.tunnel_ops = tunnels.ops();
        return o;
    }
    // The channels wait for a connection that never comes: nothing leaves the process.
    ws::ContextPtr channels(rt::AgentRuntime& agent, ws::ChannelHooks hooks = {}) {
        auto ctx = agent.build_channels("dt-1", "ana@example.com", std::string("wst"), std::move(hooks));
        ctx->ext.there_is_connection = [] { return false; };
        return ctx;
    }
};

// The `notify` command and the background agent: no session, the mode taken from the disk.
TEST(AgentRuntime, WithoutSessionKeepsTheRelayOnDiskAndFollowsOrders) {
    World w;
    w.relay_on_disk();
    rt::AgentRuntime agent(w.settings, w.backend, base::logger("tandrel.relay_mode"));
    agent.make_coordinator(w.relay());
    agent.adopt_disk_mode(KEPT_LINE);
    EXPECT_TRUE(w.logs.contains(KEPT_LINE));
    auto ctx = w.channels(agent);
    agent.start_checker(3600);
    agent.start_channels();
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(wait_for([&] { return w.logs.contains("[relay] Relay tunnel brought back up."); }));

    ws::ChannelHooks hooks = ctx->hooks();
    ASSERT_TRUE(hooks.relay_status && hooks.on_plan_change && hooks.on_relay_change);
    EXPECT_EQ(hooks.relay_status()["mode"], "relay");
    hooks.on_plan_change({{"plan", {{"name", "pro"}, {"relay", true}}}});
    EXPECT_TRUE(w.logs.contains("plan updated: pro (relay=True)"));
    hooks.on_relay_change({{"action", "disable"}});
    EXPECT_TRUE(w.logs.contains("[relay] Relay tunnel stopped."));
    EXPECT_EQ(hooks.relay_status()["mode"], "direct");

    agent.stop();
    EXPECT_FALSE(agent.running());
    EXPECT_EQ(agent.context(), nullptr);
    EXPECT_EQ(agent.coordinator(), nullptr);
}

TEST(AgentRuntime, DirectOnDiskSaysNothing) {
    World w;
    rt::AgentRuntime agent(w.settings, w.backend, base::logger("tandrel.relay_mode"));
    agent.make_coordinator(w.relay());
    agent.adopt_disk_mode(KEPT_LINE);
    EXPECT_FALSE(w.logs.contains(KEPT_LINE));
    EXPECT_EQ(agent.coordinator()->mode(), "direct");
}

// Each host's hooks as it hands them over: the background agent and the
// `notify` command give only the withdrawal, the desktop application all four.
TEST(AgentRuntime, HooksTheHostLeavesEmptyAreTheCoordinators) {
    struct Case {
        const char* host;
        bool own_orders;  // the host answers relay and plan orders itself
    };
    for (const Case& c : {Case{"background agent", false}, Case{"desktop application", true}}) {
        SCOPED_TRACE(c.host);
        World w;
        std::atomic<int> own{0}, unlinked{0};
        ws::ChannelHooks given;
        given.on_unlinked = [&] { ++unlinked; };
        if (c.own_orders) {
            given.on_relay_change = [&](const ojson&) { ++own; };
            given.on_plan_change = [&](const ojson&) { ++own; };
            given.relay_status = [&] {
                ++own;
                return ojson{{"mode", "host"}};
            };
        }
        rt::AgentRuntime agent(w.settings, w.backend, base::logger("agent_service"));
        agent.make_coordinator(w.relay());
        auto ctx = w.channels(agent, given);
        agent.start_channels();

        ws::ChannelHooks hooks = ctx->hooks();
        ASSERT_TRUE(hooks.on_relay_change && hooks.on_plan_change && hooks.relay_status && hooks.on_unlinked);
        hooks.on_unlinked();
        EXPECT_EQ(unlinked, 1);
        hooks.on_plan_change({{"plan", {{"name", "free"}, {"relay", false}}}});
        hooks.on_relay_change({{"action", "disable"}});
        ojson status = hooks.relay_status();
        if (c.own_orders) {
            EXPECT_EQ(own, 3);
            EXPECT_EQ(status["mode"], "host");
            EXPECT_TRUE(agent.coordinator()->plan().empty()) << "the host's own hook took the plan";
        } else {
            EXPECT_EQ(status["mode"], "direct");
            EXPECT_EQ(status, agent.coordinator()->status());
            EXPECT_EQ(agent.coordinator()->plan().value("name", ""), "free");
        }
        agent.stop();
    }
}

TEST(AgentRuntime, StepsOutOfOrderAreRefused) {
    World w;
    rt::AgentRuntime agent(w.settings, w.backend, base::logger("agent_service"));
    EXPECT_THROW(agent.start_channels(), std::logic_error);
    EXPECT_THROW(agent.start_checker(), std::logic_error);
    agent.adopt_disk_mode(KEPT_LINE);  // no coordinator: nothing to adopt
    EXPECT_FALSE(agent.running());
    agent.stop();
}

}  // namespace
}  // namespace ovrin::testing
