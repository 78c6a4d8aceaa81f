// Tearing down a loop while a channel still has its read outstanding, the way
// every stop of the agent ends: the pending operations are destroyed, never
// completed. Over TLS the read is several layers of wrapped handlers deep;
// the sanitizer build (scripts/sanitize.sh) reports any memory they touch
// after it was freed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/peers.h"
#include "tandrel/transport/ws_client.h"

namespace ovrin::testing {
namespace {

namespace asio = boost::asio;
namespace ws = tandrel::websocket;
using namespace std::chrono_literals;

TEST(WsClientTeardown, LoopDestroyedWithTheReadPending) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        DevBackend backend(tls);
        ws::ConnectOptions options;
        options.open_timeout = 60s;
        if (tls) options.ca_file = backend.ca();
        const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
                                std::to_string(backend.info()["port"].get<int>()) +
                                "/ws/ovrin-notify/?token=" + backend.link("teardown")["ws_token"].get<std::string>();
        std::string outcome = "did not finish";
        {
            asio::io_context io;
            auto channel = ws::make_ws_channel(io.get_executor());
            auto attempt = [&]() -> asio::awaitable<void> {
                try {
                    co_await channel->connect(url, options);
                    // The reader was started before this pause's timer, so its
                    // read is outstanding when the loop stops.
                    co_await channel->pause(100ms);
                    outcome.clear();
                } catch (const std::exception& e) {
                    outcome = e.what();
                }
                io.stop();
            };
            asio::co_spawn(io, attempt, asio::detached);
            io.run_for(120s);
        }  // the channel first, then the loop with what is still pending
        EXPECT_EQ(outcome, "");
    }
}

}  // namespace
}  // namespace ovrin::testing
