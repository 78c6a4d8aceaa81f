// The websocket client's certificate checks against a TLS development backend
// (started by tests/integration/ws_tls.sh, which passes its address and the
// CAs through the environment); skipped without one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "tandrel/transport/ws_client.h"

namespace ovrin::testing {
namespace {

namespace asio = boost::asio;
namespace ws = tandrel::websocket;
using namespace std::chrono_literals;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// "" when the connection opened, else why it did not.
std::string try_connect(const std::string& url, const ws::ConnectOptions& options) {
    asio::io_context io;
    auto channel = ws::make_ws_channel(io.get_executor());
    std::string outcome = "did not finish";
    auto attempt = [&]() -> asio::awaitable<void> {
        try {
            co_await channel->connect(url, options);
            outcome.clear();
        } catch (const ws::ConnectError& e) {
            outcome = e.what();
        }
        co_await channel->close();
        // The websocket's closing-handshake timer may stay armed after the close;
        // the outcome is known, so the loop need not wait for it.
        io.stop();
    };
    asio::co_spawn(io, attempt, asio::detached);
    io.run_for(120s);
    return outcome;
}

TEST(WsClientTls, ChecksTheCertificateAndItsHostName) {
    std::string port = env_or_empty("OVRIN_TEST_TLS_PORT");
    if (port.empty()) GTEST_SKIP() << "needs a TLS development backend (integration.ws_tls)";
    enum class Ca { backend, other, none };
    struct Case {
        const char* what;
        const char* host;  // the certificate names 127.0.0.1, not 127.0.0.2
        Ca ca;
        bool verify;
        bool opens;
    };
    const Case cases[] = {
        {"the backend's CA", "127.0.0.1", Ca::backend, true, true},
        {"another CA", "127.0.0.1", Ca::other, true, false},
        {"the system store alone", "127.0.0.1", Ca::none, true, false},
        {"a host name the certificate lacks", "127.0.0.2", Ca::backend, true, false},
        {"checks off", "127.0.0.2", Ca::other, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ws::ConnectOptions options;
        options.open_timeout = 60s;
        options.verify_ssl = c.verify;
        if (c.ca == Ca::backend) options.ca_file = env_or_empty("OVRIN_TEST_TLS_CA");
        if (c.ca == Ca::other) options.ca_file = env_or_empty("OVRIN_TEST_TLS_OTHER_CA");
        std::string outcome = try_connect("wss://" + std::string(c.host) + ":" + port + "/ws/ovrin-notify/", options);
        if (c.opens) {
            EXPECT_EQ(outcome, "");
        } else {
            EXPECT_NE(outcome.find("TLS handshake with " + std::string(c.host) + ":" + port + " failed"),
                      std::string::npos)
                << outcome;
        }
    }
}

}  // namespace
}  // namespace ovrin::testing
