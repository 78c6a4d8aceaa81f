// One certificate rule for every client of the program: the desktop's account
// client, the agent's form posts (both on the agent's HTTP client) and the
// backend channels (websocket). Two development backends with CAs of their
// own; the "system" CAs are a hashed folder (SSL_CERT_DIR) that holds only
// the second one's CA.
#include "shell/auth/client.h"
#include "tandrel/websocket/https.h"
#include "tandrel/transport/ws_client.h"

#include "lib/peers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <functional>

namespace {

namespace asio = boost::asio;
namespace ws = ovrin::tandrel::websocket;
using ovrin::testing::DevBackend;
using ovrin::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder the way update-ca-certificates leaves /etc/ssl/certs: the CA under
// its subject hash.
void hashed_folder(const fs::path& dir, const fs::path& ca) {
    fs::create_directories(dir);
    FILE* f = std::fopen(ca.c_str(), "r");
    ASSERT_TRUE(f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_TRUE(cert);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    fs::copy_file(ca, dir / name);
}

struct Target {
    std::string host;  // how the client names the server
    int port;
};

// "" when the exchange went through, else what stopped it. Refusals come at
// once; the time limits only leave room for a busy machine.
using Client = std::function<std::string(const Target&, const ovrin::tandrel::tls::Policy&)>;

std::string desktop(const Target& t, const ovrin::tandrel::tls::Policy& p) {
    ovrin::auth::ApiConfig cfg;
    cfg.base_url = "https://" + t.host + ":" + std::to_string(t.port);
    cfg.verify_ssl = p.verify;
    cfg.ca_file = p.ca_file;
    cfg.timeout = 60;
    try {
        ovrin::auth::AuthClient(cfg).login("demo@ovrin.test", "demo-password");
        return "";
    } catch (const ovrin::auth::AuthError& e) {
        return e.key();
    }
}

std::string agent_post(const Target& t, const ovrin::tandrel::tls::Policy& p) {
    ws::PostOptions o;
    o.tls = p;
    o.timeout = 60;
    auto r = ws::send_post_request("https://" + t.host + ":" + std::to_string(t.port) + "/add-user-notify/",
                                   {{"name", "x"}}, {}, o);
    return r.is_ok() ? "" : r.error;
}

std::string channel(const Target& t, const ovrin::tandrel::tls::Policy& p) {
    ws::ConnectOptions o;
    o.open_timeout = 60s;
    o.verify_ssl = p.verify;
    if (!p.ca_file.empty()) o.ca_file = p.ca_file;
    asio::io_context io;
    auto ch = ws::make_ws_channel(io.get_executor());
    std::string outcome = "did not finish";
    auto attempt = [&]() -> asio::awaitable<void> {
        try {
            co_await ch->connect("wss://" + t.host + ":" + std::to_string(t.port) + "/ws/ovrin-notify/", o);
            outcome.clear();
        } catch (const ws::ConnectError& e) {
            outcome = e.what();
        }
        co_await ch->close();
        // The websocket's closing-handshake timer may stay armed after the close;
        // the outcome is known, so the loop need not wait for it.
        io.stop();
    };
    asio::co_spawn(io, attempt, asio::detached);
    io.run_for(120s);
    return outcome;
}

}  // namespace

TEST(TlsPolicy, OneRuleForTheAccountClientPostsAndChannels) {
    TempDir tmp;
    // Listening on every loopback address, so that 127.0.0.2 reaches it under a
    // name its certificate lacks.
    DevBackend own(true, {"--host", "0.0.0.0", "--advertise", "127.0.0.1"});
    DevBackend public_ca(true);
    hashed_folder(tmp / "system", public_ca.ca());
    ovrin::testing::ScopedEnv system_dir("SSL_CERT_DIR", (tmp / "system").c_str());
    ovrin::testing::ScopedEnv system_file("SSL_CERT_FILE", nullptr);
    const std::string own_ca = own.ca();
    const std::string other_ca = ovrin::testing::make_unrelated_ca(tmp / "other").string();
    const std::string missing_ca = (tmp / "missing.pem").string();
    const int own_port = own.info()["port"], public_port = public_ca.info()["port"];

    struct Case {
        const char* what;
        Target target;
        bool verify;
        std::string ca_file;
        bool through;
    } cases[] = {
        {"the CA file trusts its server", {"127.0.0.1", own_port}, true, own_ca, true},
        {"the CA file adds to the system's CAs", {"127.0.0.1", public_port}, true, own_ca, true},
        {"the system's CAs alone", {"127.0.0.1", public_port}, true, "", true},
        {"a server the system does not know", {"127.0.0.1", own_port}, true, "", false},
        {"a CA file of another CA", {"127.0.0.1", own_port}, true, other_ca, false},
        {"a name the certificate lacks", {"127.0.0.2", own_port}, true, own_ca, false},
        {"a CA file that is not there", {"127.0.0.1", public_port}, true, missing_ca, false},
        {"checks off", {"127.0.0.2", own_port}, false, other_ca, true},
    };
    const std::pair<const char*, Client> clients[] = {
        {"desktop account client", desktop}, {"agent form post", agent_post}, {"backend channel", channel}};
    for (const auto& [name, client] : clients) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            std::string outcome = client(c.target, {c.verify, c.ca_file});
            if (c.through) {
                EXPECT_EQ(outcome, "");
            } else if (std::string(name) == "desktop account client") {
                EXPECT_EQ(outcome, "auth.tls_error");
            } else {
                // Refused by the certificate checks, not by anything else.
                EXPECT_TRUE(outcome.find("TLS handshake") != std::string::npos ||
                            outcome.find("CA file") != std::string::npos)
                    << outcome;
            }
        }
    }
}
