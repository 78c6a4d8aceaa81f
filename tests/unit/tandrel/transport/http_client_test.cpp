// The agent's HTTP client against canned answers: how it reads bodies, what
// it sends, and how it fails.
#include "tandrel/transport/http_client.h"
#include "tandrel/transport/connection.h"

#include "lib/peers.h"

#include <gtest/gtest.h>

#include <chrono>

namespace http = ovrin::tandrel::http;
namespace net = ovrin::tandrel::net;
using ovrin::testing::PythonPeer;

namespace {

struct Canned : PythonPeer {
    explicit Canned(std::vector<std::string> args)
        : PythonPeer(std::string(OVRIN_SOURCE_DIR) + "/tests/lib/canned_http.py", [&] {
              args.insert(args.begin(), {"--dir", "{dir}"});
              return args;
          }()) {}
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(info()["port"].get<int>()) + path;
    }
    std::string request() const { return ovrin::testing::read_file(dir() / "request.txt"); }
};

}  // namespace

TEST(HttpClient, ReadsEveryFormOfBody) {
    struct Case {
        const char* what;
        std::string answer;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello", 200, "hello"},
        {"chunks", "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n6\\r\\n world\\r\\n0\\r\\n\\r\\n",
         200, "hello world"},
        {"until the close", "HTTP/1.0 404 Not Found\\r\\n\\r\\nnot here\\n", 404, "not here\n"},
        {"none", "HTTP/1.1 204 No Content\\r\\n\\r\\n", 204, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Canned server({"--answer", c.answer});
        http::Response r = http::send({"GET", server.url("/echo/?format=json"), {}, "", "", 60, {}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(HttpClient, SendsOneRequestWithItsBodyAndHeaders) {
    Canned server({"--answer", "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nOK"});
    http::Request req{"POST", server.url("/add-user-notify/?x=1"), {{"X-Device-Id", "dev 1"}},
                      "application/json", R"({"a": 1})", 60, {}};
    ASSERT_EQ(http::send(req).body, "OK");
    std::string sent = server.request();
    EXPECT_EQ(sent.rfind("POST /add-user-notify/?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
    for (const char* line : {"Host: 127.0.0.1:", "X-Device-Id: dev 1\r\n", "Content-Type: application/json\r\n",
                             "Content-Length: 8\r\n", "Connection: close\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " in\n" << sent;
    EXPECT_EQ(sent.substr(sent.size() - 8), R"({"a": 1})");

    // A value that would end the header line early is refused before anything is sent.
    req.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
    EXPECT_THROW(http::send(req), std::invalid_argument);
    EXPECT_THROW(http::send({"GET", "ftp://127.0.0.1/", {}, "", "", 5, {}}), std::invalid_argument);
}

TEST(HttpClient, AnAcceptOfTheCallerStandsInsteadOfTheDefault) {
    Canned server({"--answer", "HTTP/1.1 204 No Content\\r\\n\\r\\n"});
    struct Case {
        http::Headers headers;
        const char* accept;  // the one Accept line sent
    } cases[] = {{{}, "Accept: */*\r\n"}, {{{"Accept", "application/json"}}, "Accept: application/json\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        http::send({"GET", server.url(), c.headers, "", "", 60, {}});
        std::string sent = server.request();
        auto first = sent.find("Accept: ");
        ASSERT_NE(first, std::string::npos) << sent;
        EXPECT_EQ(sent.find("Accept: ", first + 1), std::string::npos) << "two Accept lines in\n" << sent;
        EXPECT_EQ(sent.compare(first, std::string(c.accept).size(), c.accept), 0) << sent;
    }
}

// An answer that comes a byte at a time takes longer than the time limit as a
// whole, but never waits that long for its next byte.
TEST(HttpClient, AWaitTimeLimitLetsASteadyAnswerThrough) {
    Canned slow({"--trickle", "0.1", "--answer", "HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nOK"});
    http::Request req{"GET", slow.url(), {}, "", "", 1.5, {}};
    EXPECT_THROW(http::send(req), net::NetError) << "the whole exchange within 1.5 s";
    req.wait_timeout = 1.5;
    EXPECT_EQ(http::send(req).body, "OK");

    // Each wait its own limit still ends a silent peer, and the limit for
    // connecting still ends a connection that never stands.
    Canned silent({"--stall"});
    req.url = silent.url();
    req.timeout = 60;
    req.wait_timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    try {
        http::send(req);
        ADD_FAILURE() << "no error";
    } catch (const net::NetError& e) {
        EXPECT_EQ(e.kind(), net::NetError::Kind::timeout) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HttpClient, FailuresSayWhatWentWrong) {
    Canned truncated({"--answer", "HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nabc"});
    Canned not_http({"--answer", "SSH-2.0-OpenSSH_9.2\\r\\n"});
    Canned silent({"--stall"});
    // Each failure must come at once, far from the time limit: a minute where
    // the peer has already said all it will, half a second against the silent
    // one, which keeps the connection for a minute.
    struct Case {
        const char* what;
        std::string url;
        double timeout;
        net::NetError::Kind kind;
    } cases[] = {
        {"a body cut short", truncated.url(), 60, net::NetError::Kind::closed},
        {"not an HTTP answer", not_http.url(), 60, net::NetError::Kind::io},
        {"no answer in time", silent.url(), 0.5, net::NetError::Kind::timeout},
        {"nobody listening", "http://127.0.0.1:9/", 60, net::NetError::Kind::connect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        try {
            http::send({"GET", c.url, {}, "", "", c.timeout, {}});
            ADD_FAILURE() << "no error";
        } catch (const net::NetError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

// A request made while its thread's work is called off ends at the call-off,
// not at its time limit (a minute here), and says so; once the scope is gone
// the thread's requests run to their limits again.
TEST(HttpClient, ACallOffEndsTheWaitsOfItsThread) {
    Canned silent({"--stall"});
    int asked = 0;
    auto send = [&](double timeout) -> std::string {
        try {
            http::send({"GET", silent.url(), {}, "", "", timeout, {}});
        } catch (const net::NetError& e) {
            EXPECT_EQ(e.kind(), net::NetError::Kind::timeout) << e.what();
            return e.what();
        }
        return "no error";
    };
    auto start = std::chrono::steady_clock::now();
    {
        // Called off from the third look on: the request is already waiting.
        net::CallOff call_off([&] { return ++asked > 2; });
        EXPECT_NE(send(60).find(": called off"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_GT(asked, 2);
    EXPECT_NE(send(0.5).find(": timed out"), std::string::npos);
}
