// Both channels against a running development backend (started by
// tests/integration/notify_refusals.sh, which passes its address and the linked
// device through the environment); skipped without one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"
#include "fakes.h"
#include "tandrel/websocket/main.h"

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Wall clock time, because it is compared with the opening times the backend reports; a steady
// clock has no meaning in another process.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DevBackendChannels, RefusedTwiceWithdrawsOnceThenRetriesOnlyNowAndThen) {
    std::string url = env_or_empty("OVRIN_TEST_BACKEND_URL");
    if (url.empty()) GTEST_SKIP() << "needs a development backend (integration.notify_refusals)";
    std::string control = env_or_empty("OVRIN_TEST_BACKEND_CONTROL");
    Fixture f(ojson{{"backend", {{"url", url}, {"ca_file", env_or_empty("OVRIN_TEST_BACKEND_CA")}}},
                    {"device_id", env_or_empty("OVRIN_TEST_DEVICE_ID")}});
    f.ctx->device_token = env_or_empty("OVRIN_TEST_DEVICE_TOKEN");
    f.ctx->email = env_or_empty("OVRIN_TEST_EMAIL");
    f.ctx->ws_token = env_or_empty("OVRIN_TEST_WS_TOKEN");
    f.ctx->open_channel = tandrel::websocket::make_ws_channel;
    // Shortened so that the test takes seconds. The 1500 ms is the long wait after refusals,
    // checked below as 1.5.
    f.ctx->timing = {200ms, 200ms, 1500ms, 5ms};
    // Atomic because the hook may run on a thread of the service while the test goes on.
    std::atomic<int> unlinked{0};
    f.ctx->set_hooks({.on_unlinked = [&] { ++unlinked; }});

    tandrel::websocket::NotifyService svc(f.ctx);
    svc.start();
    auto state = [&] { return f.ctx->state(); };
    ASSERT_TRUE(eventually([&] { return state().status_connected && state().commands_connected; }, 60));
    ASSERT_TRUE(eventually([&] { return state().last_status != nullptr; }, 60));

    // Taken before the request, so that no attempt made after the unlink is missed.
    double unlinked_at = now_seconds();
    // With --fail an HTTP error makes curl exit with an error, so the check on r below catches a
    // refused request too.
    auto r = base::run({"curl", "-sS", "--fail", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                        R"({"email": ")" + f.ctx->email + R"("})", control + "/control/unlink"});
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(eventually([&] { return state().retirado; }, 60));

    // The status channel's attempts since the unlink, as the backend saw them.
    std::string listed;
    auto attempts_since_unlink = [&] {
        auto conns = base::run({"curl", "-sS", "--fail", control + "/control/connections?channel=status"});
        listed = conns.out;
        std::vector<double> at;
        // A failed query counts as no attempts yet, and the loop below asks again; the raw output
        // stays in listed for the failure message.
        if (!conns.ok()) return at;
        for (const auto& c : ojson::parse(conns.out))
            if (c["opened_at"].get<double>() > unlinked_at) at.push_back(c["opened_at"].get<double>());
        return at;
    };
    std::vector<double> attempts;
    // Asks anew on each pass until three attempts have been seen or a minute has gone by. Three
    // attempts give two gaps to measure.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         (attempts = attempts_since_unlink()).size() < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    svc.stop();
    EXPECT_EQ(unlinked, 1);
    EXPECT_EQ(tandrel::websocket::espera_reconexion(*f.ctx), 1.5);
    // Every attempt after the refusals came at least the long wait after the previous one.
    ASSERT_GE(attempts.size(), 3u) << listed;
    // The wait is 1.5 seconds; 0.1 is allowed for the times being taken at the backend and not
    // where the wait is made.
    for (std::size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 1.4);
}

}  // namespace
}  // namespace ovrin::testing
