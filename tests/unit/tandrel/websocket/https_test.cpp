/*
 * Sends form posts with ws::send_post_request to local backends, one with TLS and one without, and
 * checks both what arrived and what the caller gets back. A test scripts the next reply through
 * /control/next, posts a form, then reads the recorded request from /control/posts. The two
 * servers are static and shared by the cases in a process, so SetUp resets whichever are running
 * before each one. The last test needs no server and checks how settings turn into PostOptions.
 */
#include "tandrel/websocket/https.h"

#include "tandrel/settings/config.h"

#include "base/log.h"
#include "lib/peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace ws = ovrin::tandrel::websocket;
using ovrin::testing::DevBackend;
using ovrin::testing::ojson;
using ovrin::testing::TempDir;

namespace {

// One backend of each kind, started on first use (ctest runs each case in its own
// process, and starting one costs a few hundred ms).
class FormPost : public ::testing::Test {
protected:
    void SetUp() override {
        // A server not yet started is a null pointer and is skipped, so a case that needs one
        // server does not pay for starting both.
        for (auto* be : {tls_.get(), plain_.get()}) {
            if (be) be->control("POST", "/control/reset", ojson::object());
        }
    }
    // Ends the servers while the test program is still fully alive, instead of leaving them to
    // static destruction.
    static void TearDownTestSuite() {
        tls_.reset();
        plain_.reset();
    }
    static DevBackend& tls() { return started(tls_, true); }
    static DevBackend& plain() { return started(plain_, false); }
    // Calls tls(), so asking for these options starts the TLS server if needed; its CA is known
    // only after that.
    static ws::PostOptions trusting() {
        ws::PostOptions o;
        o.tls.ca_file = tls().ca();
        return o;
    }
    // The list must not be empty, since back() on an empty array is undefined. Callers first
    // assert that the post succeeded.
    static ojson last_post(const DevBackend& be) { return be.control("GET", "/control/posts").back(); }

private:
    static DevBackend& started(std::unique_ptr<DevBackend>& be, bool with_tls) {
        if (!be) be = std::make_unique<DevBackend>(with_tls);
        return *be;
    }
    static std::unique_ptr<DevBackend> tls_;
    static std::unique_ptr<DevBackend> plain_;
};
std::unique_ptr<DevBackend> FormPost::tls_;
std::unique_ptr<DevBackend> FormPost::plain_;

}  // namespace

TEST_F(FormPost, UrlEncodedFieldsArriveInOrderAndIntact) {
    // The values carry the characters that form encoding gives a meaning to (+ / = % & and space),
    // a non-ASCII letter and an empty value, so a missed escape would change or split a field.
    ws::FormFields fields{{"token", "a+b/c=d"}, {"name", "ana lucía"}, {"comment", "50% & more"}, {"empty", ""}};
    auto opts = trusting();
    opts.headers = {{"X-Extra", "yes"}};
    auto r = ws::send_post_request(tls().url("/add-user-notify/"), fields, {}, opts);
    ASSERT_TRUE(r.is_ok()) << r.text();
    EXPECT_EQ(r.value(), "OK");

    ojson post = last_post(tls());
    EXPECT_EQ(post["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(post["headers"]["X-Extra"], "yes");
    // The fields are compared as an array of pairs and not as an object, so a change of order
    // fails the test as well.
    EXPECT_EQ(post["fields"], ojson::parse(R"([["token", "a+b/c=d"], ["name", "ana lucía"],
                                               ["comment", "50% & more"], ["empty", ""]])"));
}

TEST_F(FormPost, FileGoesAsMultipartUnderItsOwnName) {
    TempDir tmp;
    std::string conf = "[Interface]\nPrivateKey = abc\n\n[Peer]\nEndpoint = 1.2.3.4:51820\n";
    // Stored as phone-old.conf but sent as phone.conf, which shows that the filename in the
    // request comes from the PostFile and not from the path on disk.
    auto path = tmp.write("clients/phone-old.conf", conf);
    auto r = ws::send_post_request(plain().url("/get-ovpn-file-notify/"),
                                   {{"name", "phone"}, {"vpn_name", ""}, {"token", "dev"}},
                                   {{"file", "phone.conf", path}});
    ASSERT_TRUE(r.is_ok()) << r.text();

    ojson post = last_post(plain());
    EXPECT_EQ(post["content_type"], "multipart/form-data");
    EXPECT_EQ(post["fields"], ojson::parse(R"([["name", "phone"], ["vpn_name", ""], ["token", "dev"]])"));
    ASSERT_EQ(post["files"].size(), 1u);
    EXPECT_EQ(post["files"][0]["field"], "file");
    EXPECT_EQ(post["files"][0]["filename"], "phone.conf");
    EXPECT_EQ(ovrin::testing::read_file(post["files"][0]["path"].get<std::string>()), conf);
}

// A 200 status is not enough: the body must be exactly "OK". A trailing newline or lower case
// already makes is_ok() false, yet the body is still handed over unchanged for the caller to look
// at.
TEST_F(FormPost, OnlyAnExactOkCounts) {
    struct Case {
        ojson rule;
        bool ok;
        std::string body;
    } cases[] = {
        {{{"status", 200}, {"text", "OK\n"}}, false, "OK\n"},
        {{{"status", 200}, {"text", "ok"}}, false, "ok"},
        {{{"status", 200}, {"text", "ERROR"}}, false, "ERROR"},
    };
    for (const auto& c : cases) {
        // Copied because the table is iterated as const; the path is added here since it is the
        // same for each row.
        ojson rule = c.rule;
        rule["path"] = "/remove-user-notify/";
        plain().control("POST", "/control/next", rule);
        auto r = ws::send_post_request(plain().url("/remove-user-notify/"), {{"token", "t"}, {"name", "n"}});
        EXPECT_EQ(r.is_ok(), c.ok);
        // Asserted and not merely expected, because the next line dereferences the optional.
        ASSERT_TRUE(r.body) << r.error;
        EXPECT_EQ(*r.body, c.body);
    }
}

TEST_F(FormPost, FailuresBecomeTheErrorMapAndAreLogged) {
    TempDir tmp;
    plain().control("POST", "/control/next", {{"preset", "500-html"}, {"path", "/on-function-notify/"}});
    ovrin::base::LogCapture log;

    auto r = ws::send_post_request(plain().url("/on-function-notify/"), {{"action", "ON"}, {"port", "VPN"}});
    // Unlike a wrong text with status 200, a 500 leaves body empty and puts the reason in error.
    EXPECT_FALSE(r.body);
    EXPECT_NE(r.error.find("500"), std::string::npos) << r.error;
    EXPECT_EQ(r.value(), (ojson{{"error", r.error}}));
    // text() puts a space after the colon, which nlohmann's compact dump() would not. The message
    // is pasted in unescaped, so the comparison holds as long as it contains nothing JSON has to
    // escape.
    EXPECT_EQ(r.text(), "{\"error\": \"" + r.error + "\"}");
    EXPECT_TRUE(log.contains("ERROR tandrel.websocket.https: POST " + plain().url("/on-function-notify/") + ": "))
        << log.text();

    // Nothing listens on the port of a stopped server; a file that is gone.
    auto refused = ws::send_post_request("http://127.0.0.1:9/add-user-notify/", {{"a", "b"}});
    EXPECT_FALSE(refused.body);
    EXPECT_FALSE(refused.error.empty());
    // A missing attachment must stop the whole request; sending the form without its file would
    // look like a delivery.
    auto no_file = ws::send_post_request(plain().url("/get-ovpn-file-notify/"), {{"name", "x"}},
                                         {{"file", "x.conf", tmp / "gone.conf"}});
    EXPECT_FALSE(no_file.body);
    // Zero covers both calls to this server: the one answered with 500 is not recorded, and the
    // one with the missing file left nothing either.
    EXPECT_EQ(plain().control("GET", "/control/posts").size(), 0u);
}

TEST_F(FormPost, SlowAnswerEndsAtTheTimeLimit) {
    plain().control("POST", "/control/next", {{"path", "/add-user-notify/"}, {"delay", 40}});
    ws::PostOptions opts;
    opts.timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    auto r = ws::send_post_request(plain().url("/add-user-notify/"), {{"name", "n"}}, {}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.body);
    // The bound sits far above 0.5 s to allow for a busy machine and far below 40 s, so waiting
    // for the delayed answer cannot pass.
    EXPECT_LT(took, std::chrono::seconds(20));  // the 0.5 s limit, not the 40 s answer
}

TEST_F(FormPost, CertificateCheckFollowsTheSwitchAndTheTrustedCa) {
    TempDir tmp;
    // A valid CA that did not sign the server's certificate. With checks on it must be refused; in
    // the last row the same file does no harm because verify is false.
    std::string other_ca = ovrin::testing::make_unrelated_ca(tmp.path()).string();
    struct Case {
        const char* what;
        bool verify;
        std::string ca_file;
        bool delivered;
    } cases[] = {
        {"trusted test CA", true, tls().ca(), true},
        {"system store only", true, "", false},
        {"another CA", true, other_ca, false},
        {"checks off", false, other_ca, true},
    };
    for (const auto& c : cases) {
        ws::PostOptions opts;
        // Filled by position: verify first, then ca_file. An empty ca_file leaves the check to the
        // system store, which does not know the test CA.
        opts.tls = {c.verify, c.ca_file};
        auto r = ws::send_post_request(tls().url("/add-user-notify/"), {{"name", c.what}}, {}, opts);
        EXPECT_EQ(r.is_ok(), c.delivered) << c.what << ": " << r.text();
    }
}

TEST(PostOptions, FollowTheBackendSettings) {
    namespace config = ovrin::tandrel::config;
    // verify_ssl is left out here, so this also pins the default: certificates are checked unless
    // the settings say otherwise.
    auto checked = ws::post_options(config::Settings(ojson{{"backend", {{"url", "https://h"}, {"ca_file", "/ca.pem"}}}}));
    EXPECT_TRUE(checked.tls.verify);
    EXPECT_EQ(checked.tls.ca_file, "/ca.pem");
    auto unchecked = ws::post_options(config::Settings(ojson{{"backend", {{"verify_ssl", false}}}}));
    EXPECT_FALSE(unchecked.tls.verify);
    EXPECT_EQ(unchecked.tls.ca_file, "");
}
