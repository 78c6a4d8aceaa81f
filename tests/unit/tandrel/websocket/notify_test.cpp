/*
 * Tests the status channel from its small parts up to the running loop. The first groups call
 * single functions on a Fixture: the URL query, the rule for withdrawing after 4003 closes, the
 * status message and the estado.json file. The later ones run ws::status_loop on a LoopService
 * with a ChannelScript in place of the network, wait until enough attempts or frames are recorded,
 * stop the service and then look at the results. Both levels share ChannelState in the context,
 * whose rechazos_4003 and retirado decide how long the loop waits before reconnecting.
 */
#include "tandrel/websocket/notify.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes.h"
#include "scripted_channel.h"

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

TEST(Query, EncodesTokenAndDeviceIdWithFormRules) {
    Fixture f(ojson{{"device_id", "dev 1"}});
    // Set after construction, so this also shows that query() reads the token from the context at
    // the time of the call. Space becomes +, while + / = become %2B %2F %3D and ~ _ . - stay as
    // they are.
    f.ctx->ws_token = "a+b/c=d e~_.-";
    EXPECT_EQ(ws::query(*f.ctx), "token=a%2Bb%2Fc%3Dd+e~_.-&device_id=dev+1");
}

TEST(Query, ChannelUrlForAnInsecureBackend) {
    Fixture f(ojson{{"backend", {{"url", "http://127.0.0.1:5000/"}}}});
    // http turns into ws, and the slash ending the configured URL is not doubled in front of the
    // path.
    EXPECT_EQ(f.ctx->settings.ws_url("ws/ovrin-notify/") + "?" + ws::query(*f.ctx),
              "ws://127.0.0.1:5000/ws/ovrin-notify/?token=wst&device_id=dev123");
}

// Close codes in order; "sent" stands for a status message sent in between.
struct WithdrawCase {
    std::vector<std::string> events;
    bool withdrawn;
    // How often on_unlinked is expected to run, which is at most once however many closes follow.
    int unlinked_calls;
};

class Withdrawal : public ::testing::TestWithParam<WithdrawCase> {};

TEST_P(Withdrawal, FollowsTheRule) {
    Fixture f;
    int calls = 0;
    f.ctx->set_hooks({.on_unlinked = [&] { ++calls; }});
    for (const auto& e : GetParam().events) {
        // Clears the counter by hand, since no loop runs here to do it after a sent message.
        if (e == "sent")
            f.ctx->update([](ws::ChannelState& st) { st.rechazos_4003 = 0; });
        else
            ws::anotar_cierre(*f.ctx, std::stoi(e));
    }
    EXPECT_EQ(f.ctx->state().retirado, GetParam().withdrawn);
    EXPECT_EQ(calls, GetParam().unlinked_calls);
    // The waits are in seconds with the default timing: 300 once withdrawn, 5 otherwise.
    EXPECT_EQ(ws::espera_reconexion(*f.ctx), GetParam().withdrawn ? 300.0 : 5.0);
}

// Two 4003 closes without a sent message between them withdraw the machine. In the second row the
// counter is cleared and reaches two again, yet the hook has run once and "sent" does not undo the
// withdrawal. In the third row it goes 1, 0, 1 and stays below two. In the fourth the other codes
// do not count, leaving a single 4003.
INSTANTIATE_TEST_SUITE_P(Closes, Withdrawal,
                         ::testing::Values(WithdrawCase{{"4003", "4003"}, true, 1},
                                           WithdrawCase{{"4003", "4003", "4003", "sent", "4003", "4003"}, true, 1},
                                           WithdrawCase{{"4003", "sent", "4003"}, false, 0},
                                           WithdrawCase{{"1000", "1006", "4001", "4003"}, false, 0},
                                           WithdrawCase{{}, false, 0}));

TEST(Withdrawal, FailingUnlinkActionIsLogged) {
    Fixture f;
    base::LogCapture logs;
    // The exception must stay inside anotar_cierre: if it escaped, the second close below would
    // end the test instead of being logged.
    f.ctx->set_hooks({.on_unlinked = [] { throw std::runtime_error("boom"); }});
    ws::anotar_cierre(*f.ctx, 4003);
    ws::anotar_cierre(*f.ctx, 4003);
    EXPECT_TRUE(logs.contains("Ovrin says this machine is no longer the account's server (2/2)"));
    EXPECT_TRUE(logs.contains("This machine no longer serves the account: withdrawing."));
    EXPECT_TRUE(logs.contains("while withdrawing: boom"));
}

TEST(StatusMessage, MembersInOrderAndDegradedParts) {
    Fixture f;
    // Both backend queries fail at once. Each must spoil just its own member: connected_users
    // becomes an empty list, and the rest of the message is still built.
    f.backend->fail_connected = true;
    f.backend->fail_running = true;
    f.rec.port_file = {{"VPN", true}};
    base::LogCapture logs;
    ojson msg = ws::build_status_message(*f.ctx);
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so comparing the collected keys checks the order
    // of the members as well as their presence.
    for (auto it = msg.begin(); it != msg.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "system", "connected_users", "ports_status", "upnp", "public_ip",
                                              "local_ip", "link", "device_type", "device_id", "agent_version",
                                              "server_running", "relay_traffic"}));
    EXPECT_EQ(msg["type"], "connected_users_update");
    EXPECT_EQ(msg["system"]["IP"], "203.0.113.7");
    EXPECT_EQ(msg["connected_users"], ojson::array());
    EXPECT_EQ(msg["ports_status"], (ojson{{"VPN", true}}));
    EXPECT_EQ(msg["server_running"], true);  // unknown counts as running
    EXPECT_EQ(msg["relay_traffic"], ojson::object());
    EXPECT_EQ(msg["device_id"], "dev123");
    EXPECT_EQ(msg["agent_version"], "3.0.3");
    EXPECT_TRUE(logs.contains("connected_clients: wg show failed"));
    EXPECT_TRUE(logs.contains("could not determine whether the server is running: wg missing"));
}

TEST(StatusMessage, DiagnosisAndLinkAreCachedBetweenRefreshes) {
    Fixture f;
    ojson first = ws::build_status_message(*f.ctx, false);  // nothing cached yet: looked up anyway
    ojson second = ws::build_status_message(*f.ctx, false);
    // The true flag asks for a new lookup. The "n" values from the recorder therefore run 1, 1, 2
    // over the three messages, for the diagnosis and the link alike.
    ojson third = ws::build_status_message(*f.ctx, true);
    EXPECT_EQ(first["upnp"]["n"], 1);
    EXPECT_EQ(second["upnp"]["n"], 1);
    EXPECT_EQ(second["link"]["n"], 1);
    EXPECT_EQ(third["upnp"]["n"], 2);
    EXPECT_EQ(third["link"]["n"], 2);
}

TEST(RelayTraffic, EmptyUnlessSomethingMoved) {
    Fixture f;
    // The fixture's traffic callback throws, and that must come back as an empty object and not as
    // an exception.
    EXPECT_EQ(ws::relay_traffic(*f.ctx), ojson::object());  // no tunnel
    f.ctx->ext.traffic = [](const std::string&) { return std::pair<long long, long long>(0, 0); };
    EXPECT_EQ(ws::relay_traffic(*f.ctx), ojson::object());
    f.ctx->ext.traffic = [](const std::string& iface) {
        EXPECT_EQ(iface, "wg-relay");
        return std::pair<long long, long long>(10, 0);
    };
    // One direction above zero is enough, and then both figures are reported, the zero included.
    EXPECT_EQ(ws::relay_traffic(*f.ctx), (ojson{{"rx", 10}, {"tx", 0}}));
}

TEST(AgentStatusFile, WrittenWholeWithRelayStatus) {
    Fixture f;
    // Set by hand because no loop is running; commands_connected is left alone and so appears as
    // false.
    f.ctx->update([](ws::ChannelState& st) { st.status_connected = true; });
    f.ctx->set_hooks({.relay_status = [] { return ojson{{"mode", "direct"}}; }});
    ojson msg = ws::build_status_message(*f.ctx);
    ws::guardar_estado(*f.ctx, msg);
    ojson st = ojson::parse(read_file(f.tmp / "estado.json"));
    std::vector<std::string> keys;
    for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "status_connected", "commands_connected", "server_running",
                                              "public_ip", "local_ip", "link", "upnp", "relay"}));
    EXPECT_TRUE(st["ts"].is_number_float());
    EXPECT_EQ(st["status_connected"], true);
    EXPECT_EQ(st["commands_connected"], false);
    EXPECT_EQ(st["relay"], (ojson{{"mode", "direct"}}));
    // The leading dot matters: a hidden temp name containing ".estado.json" is caught, while the
    // finished estado.json does not match.
    for (const auto& entry : fs::directory_iterator(f.tmp.path()))
        EXPECT_EQ(entry.path().filename().string().find(".estado.json"), std::string::npos) << "a temp file was left";
}

TEST(AgentStatusFile, FailuresAreQuiet) {
    // The extra setting replaces the fixture's data_dir with a folder that cannot be created, so
    // the write fails in addition to the hook below.
    Fixture f(ojson{{"data_dir", "/proc/self/no-such-dir"}});
    f.ctx->set_hooks({.relay_status = []() -> ojson { throw std::runtime_error("coordinator busy"); }});
    EXPECT_NO_THROW(ws::guardar_estado(*f.ctx, ojson{{"server_running", true}}));
}

// ------------------------------------------------------------- status loop

struct LoopFixture : Fixture {
    std::shared_ptr<ChannelScript> script = std::make_shared<ChannelScript>();
    explicit LoopFixture(ojson extra = ojson::object()) : Fixture(std::move(extra)) {
        // Each connection attempt now takes its outcome from the script, so no socket is opened.
        ctx->open_channel = scripted(script);
        // Shortened so the loop tests finish quickly. The second value is the ordinary retry delay
        // and the third the one used after withdrawal; they are kept far apart so the tests can
        // tell them from the gaps between attempts.
        ctx->timing = {5ms, 20ms, 2000ms, 5ms};
    }
    std::vector<ojson> sent() {
        std::vector<ojson> out;
        for (const auto& s : script->sent_frames()) out.push_back(ojson::parse(s));
        return out;
    }
};

TEST(StatusLoop, FreshDiagnosisOnTheFirstMessageOfEveryConnection) {
    LoopFixture f;
    // The first connection takes three messages and closes with 1006; the second stays open, which
    // -1 stands for.
    f.script->sessions = {{false, 3, 1006, {}}, {false, -1, 1000, {}}};
    // Declared after the fixture, so the service and its copy of the context are gone before
    // ~Fixture starts waiting for other owners. In the opposite order that wait would run to its
    // limit.
    LoopService svc([c = f.ctx] { return ws::status_loop(c); });
    svc.start();
    ASSERT_TRUE(eventually([&] { return f.script->sent_frames().size() >= 5; }));
    svc.stop();
    auto msgs = f.sent();
    std::vector<int> diag;
    for (const auto& m : msgs) diag.push_back(m["upnp"]["n"].get<int>());
    // More than five messages may have gone out before the stop, so only the first five are
    // compared: 1, 1, 1 on the first connection, then a new diagnosis gives 2, 2.
    EXPECT_EQ(std::vector<int>(diag.begin(), diag.begin() + 5), (std::vector<int>{1, 1, 1, 2, 2}));
    EXPECT_EQ(f.script->urls[0], "ws://127.0.0.1:9/ws/ovrin-notify/?token=wst&device_id=dev123");
    EXPECT_TRUE(fs::exists(f.tmp / "estado.json"));
    ASSERT_TRUE(f.ctx->state().last_status);
    EXPECT_EQ((*f.ctx->state().last_status)["type"], "connected_users_update");
}

TEST(StatusLoop, TwoRefusalsWithdrawOnceAndSlowTheRetries) {
    LoopFixture f;
    int calls = 0;
    f.ctx->set_hooks({.on_unlinked = [&] { ++calls; }});
    // Two connections closed with 4003 before any message goes out, then two attempts that are
    // refused outright, so the later gaps show the delay after withdrawal.
    f.script->sessions = {{false, 0, 4003, {}}, {false, 0, 4003, {}}, {true}, {true}};
    base::LogCapture logs;
    LoopService svc([c = f.ctx] { return ws::status_loop(c); });
    svc.start();
    ASSERT_TRUE(eventually([&] { return f.script->attempt_count() >= 4; }));
    svc.stop();
    // calls is a plain int changed on the service thread, so it is read only after stop().
    EXPECT_EQ(calls, 1);
    auto& t = f.script->attempts;
    EXPECT_LT(t[1] - t[0], 1000ms);  // after a 4003 the ordinary delay (20 ms), not the long one
    EXPECT_GE(t[2] - t[1], 2000ms);  // withdrawn: the long one
    EXPECT_GE(t[3] - t[2], 2000ms);
    EXPECT_TRUE(logs.contains("[status] connection closed: received 4003 (script)"));
    EXPECT_TRUE(logs.contains("[status] error: connection refused"));
}

TEST(StatusLoop, AMessageSentBetweenRefusalsKeepsTheMachine) {
    LoopFixture f;
    // The counter goes to 1, back to 0 with the one message sent, to 1 again, and the 1006 leaves
    // it there. A fourth attempt means that all three closes have been handled.
    f.script->sessions = {{false, 0, 4003, {}}, {false, 1, 4003, {}}, {false, 0, 1006, {}}};
    LoopService svc([c = f.ctx] { return ws::status_loop(c); });
    svc.start();
    ASSERT_TRUE(eventually([&] { return f.script->attempt_count() >= 4; }));
    svc.stop();
    EXPECT_FALSE(f.ctx->state().retirado);
    EXPECT_EQ(f.ctx->state().rechazos_4003, 1);
}

TEST(StatusLoop, StopEndsItAtOnceWithoutAnErrorLine) {
    LoopFixture f;
    // Set before start(), so the loop goes into an hour-long pause after its first message and the
    // stop has to interrupt it.
    f.ctx->timing.status_interval = std::chrono::hours(1);
    f.script->sessions = {{false, -1, 1000, {}}};
    base::LogCapture logs;
    LoopService svc([c = f.ctx] { return ws::status_loop(c); });
    svc.start();
    ASSERT_TRUE(eventually([&] { return f.script->sent_frames().size() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    svc.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // not the hour of the pause
    EXPECT_FALSE(svc.running());
    // The stop ends the coroutine in the middle of its wait, and that must not be reported like a
    // failed connection.
    EXPECT_FALSE(logs.contains("error"));
}

}  // namespace
}  // namespace ovrin::testing
