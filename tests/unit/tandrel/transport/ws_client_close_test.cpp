// The real websocket client against a backend that sends its close frame and
// resets the connection at once, while this side is busy elsewhere: the close
// code must survive a write of ours that comes after the reset.
#include "tandrel/transport/ws_client.h"

#include "lib/peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace ws = ovrin::tandrel::websocket;
using namespace std::chrono_literals;

// True while /proc/net/tcp lists an established connection to `port` on
// loopback, which it stops doing once the connection has been reset. Only the
// established state counts: a connection of another program that once reached
// a server on the same port number stays listed for a minute in TIME_WAIT.
bool connected_to(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "01") return true;
    }
    return false;
}

template <class F>
bool within_a_minute(F done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(WsClientClose, TheCloseFrameBeforeAResetCountsWhenTheNextSendComesAfterIt) {
    ovrin::testing::PythonPeer server(std::string(OVRIN_SOURCE_DIR) + "/tests/lib/ws_close_reset.py",
                                      {"--dir", "{dir}"});
    const int port = server.info()["port"];
    asio::io_context io;
    auto channel = ws::make_ws_channel(io.get_executor());
    std::string outcome = "did not finish";
    auto attempt = [&]() -> asio::awaitable<void> {
        co_await channel->connect("ws://127.0.0.1:" + std::to_string(port) + "/ws/ovrin-notify/", {});
        // The close frame and the reset arrive while the loop runs nothing else
        // (this coroutine holds it): the send below is the first to see them.
        std::ofstream(server.dir() / "go").flush();
        bool reset = within_a_minute([&] { return std::filesystem::exists(server.dir() / "done") && !connected_to(port); });
        if (!reset) {
            outcome = "the server did not reset the connection";
        } else {
            try {
                co_await channel->send("{\"status\": 1}");
                outcome = "sent";
            } catch (const ws::ConnectionClosed& e) {
                outcome = e.what();
            }
        }
        io.stop();
    };
    asio::co_spawn(io, attempt, asio::detached);
    io.run_for(120s);
    EXPECT_EQ(outcome, "received 1000");
}

}  // namespace
