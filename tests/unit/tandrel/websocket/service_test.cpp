#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes.h"
#include "scripted_channel.h"
#include "tandrel/websocket/main.h"

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

TEST(NotifyService, WaitsForTheNetworkThenRunsBothChannels) {
    Fixture f;
    auto script = std::make_shared<ChannelScript>();
    script->sessions = {{false, -1, 1000, {}}, {false, -1, 1000, {}}};
    f.ctx->open_channel = scripted(script);
    f.ctx->timing = {1h, 20ms, 400ms, 10ms};
    std::atomic<int> probes{0};
    f.ctx->ext.there_is_connection = [&] { return ++probes > 2; };
    base::LogCapture logs;
    tandrel::websocket::NotifyService svc(f.ctx);
    svc.start();
    ASSERT_TRUE(eventually([&] { return script->attempt_count() == 2; }));
    svc.stop();
    EXPECT_FALSE(svc.running());
    EXPECT_EQ(probes, 3);
    std::string text = logs.text();
    std::size_t waits = 0;
    for (auto p = text.find("Waiting for Internet connection..."); p != std::string::npos;
         p = text.find("Waiting for Internet connection...", p + 1))
        ++waits;
    EXPECT_EQ(waits, 2u);
    EXPECT_FALSE(logs.contains("exited with error"));
}

}  // namespace
}  // namespace ovrin::testing
