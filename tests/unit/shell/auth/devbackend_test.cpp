// The account client against the development backend over HTTPS with its test
// CA. Run by tests/integration/auth_devbackend.sh, which starts the backend and
// passes its addresses; skipped otherwise.
#include "shell/auth/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace ovrin::auth;

namespace {

// An empty variable counts as unset: both give nullptr, which is what SetUp tests to skip.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// libcurl may deliver one answer in several pieces, so each is appended. The return value must
// equal the bytes offered, since any other count makes curl abort the transfer.
size_t sink(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// One call on the backend's control interface (plain HTTP on loopback).
ojson control(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    CURL* h = curl_easy_init();
    std::string url = std::string(env("OVRIN_DEVBACKEND_CONTROL")) + path, out, payload = body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl keeps only the pointer to the payload, so the string has to live until the transfer is
    // done. A null body sends no payload at all, not the text "null".
    if (!body.is_null()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("control call failed: " + path);
    // With exceptions off, an answer that is not JSON comes back as a discarded value instead of
    // throwing.
    return ojson::parse(out, nullptr, false);
}

// Requests the backend saw on a path since the last reset.
size_t seen(const std::string& path) {
    ojson r = control("GET", "/control/requests?path=" + path);
    // The list may come bare or wrapped in an object under "requests"; both forms end up as the
    // list itself.
    if (r.is_object() && r.contains("requests")) r = r["requests"];
    size_t n = 0;
    for (const auto& q : r)
        if (q.value("path", "") == path) ++n;
    return n;
}

class DevBackend : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, so nothing below it runs without a backend. The two control
    // calls come before each test so that request counts and forced answers of an earlier test do
    // not carry over.
    void SetUp() override {
        if (!env("OVRIN_DEVBACKEND_URL")) GTEST_SKIP() << "needs the development backend";
        control("POST", "/control/reset", ojson::object());
        control("DELETE", "/control/next");
        cfg.base_url = env("OVRIN_DEVBACKEND_URL");
        cfg.ca_file = env("OVRIN_DEVBACKEND_CA");
        cfg.timeout = 5;
    }
    // A forced answer for the next matching request(s).
    void next(ojson rule) { control("POST", "/control/next", rule); }
    template <class F>
    static std::string key_of(F&& f) {
        // Only AuthError becomes a key; another exception type escapes and fails the test. A
        // normal return gives "no error", so one string comparison checks both that the call
        // failed and why.
        try {
            f();
        } catch (const AuthError& e) {
            return e.key();
        }
        return "no error";
    }

    ApiConfig cfg;
    const std::string email = "demo@ovrin.test";
    const std::string password = "demo-password";
};

}  // namespace

TEST_F(DevBackend, LinksThisMachineOverVerifiedTls) {
    AuthClient c(cfg);
    ojson user = c.login(email, password);
    EXPECT_EQ(user["email"], email);
    EXPECT_TRUE(c.verify());
    EXPECT_EQ(c.me()["email"], email);

    // The process id keeps runs apart. Ids are reused in time, though, so the id may already be
    // registered, and the branch below clears that before the real check.
    std::string id = "it-" + std::to_string(::getpid());
    ojson prov = c.fetch_provisioning(id, 51820);
    if (prov["state"] == "ready") {  // left over from an earlier run
        c.unregister_device(id);
        prov = c.fetch_provisioning(id, 51820);
    }
    EXPECT_NE(prov["state"], "ready");
    ojson device = {{"device_id", id}, {"device_name", "it-host"}, {"platform", "Linux"},
                    {"agent_version", "3.0.3"}, {"listen_port", 51820}, {"server_public_key", nullptr}};
    // Registration must answer "ready" with a token, and the fetch after it must agree, which
    // shows that the server kept the device and did not just echo a state.
    ojson reg = c.register_device(device, true);
    EXPECT_EQ(reg["state"], "ready");
    EXPECT_FALSE(reg["ws_token"].get<std::string>().empty());
    EXPECT_EQ(c.fetch_provisioning(id, 51820)["state"], "ready");

    ojson relay = c.relay_enable("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
    EXPECT_FALSE(relay["endpoint"].get<std::string>().empty());
    // Reads the mode back through provisioning, so the check covers the server's stored state and
    // not only the reply to relay_enable.
    EXPECT_EQ(c.fetch_provisioning(id, 51820)["mode"], "relay");
    c.relay_disable();
    c.release_device(id);
    c.unregister_device(id);
    EXPECT_EQ(c.fetch_provisioning(id, 51820)["state"], "new");

    // A second client gets nothing but the saved email and refresh token, and must still arrive at
    // the same profile. The ASSERT guards the dereferences that follow.
    auto saved = c.session();
    ASSERT_TRUE(saved.has_value());
    AuthClient resumed(cfg);
    EXPECT_EQ(resumed.restore((*saved)["email"], (*saved)["refresh"])["email"], email);
}

TEST_F(DevBackend, WrongCaFailsAsTls) {
    // The CA file is the only thing changed here. The same login passes further down with checks
    // off, so the failure can only come from the certificate.
    cfg.ca_file = env("OVRIN_WRONG_CA");
    EXPECT_EQ(key_of([&] { AuthClient(cfg).login(email, password); }), "auth.tls_error");
    cfg.verify_ssl = false;  // the switch really turns the check off
    EXPECT_EQ(key_of([&] { AuthClient(cfg).login(email, password); }), "no error");
}

TEST_F(DevBackend, ExpiredAccessTokenIsRefreshedOnceAndRetried) {
    AuthClient c(cfg);
    c.login(email, password);
    // Copied, because the refresh replaces the client's token and the test compares old with new.
    std::string before = *c.token();
    control("POST", "/control/expire-tokens", ojson::object());
    // Reset comes last so that the counts cover the fetch alone: a refused provisioning call, one
    // refresh, then the retry, which makes 1 and 2.
    control("POST", "/control/reset", ojson::object());
    EXPECT_NE(c.fetch_provisioning("dev-x", 51820)["state"], nullptr);
    EXPECT_NE(*c.token(), before);
    EXPECT_EQ(seen("/api/token/refresh/"), 1u);
    EXPECT_EQ(seen("/api/ovrin/provisioning/"), 2u);

    // Two 401 in a row: one refresh, one retry, then the session is over.
    control("POST", "/control/reset", ojson::object());
    // Two forced answers cover the first try and the retry. With one, the retry would get the
    // backend's normal answer and the session would survive.
    next({{"preset", "401"}, {"path", "/api/ovrin/provisioning/"}, {"times", 2}});
    EXPECT_EQ(key_of([&] { c.fetch_provisioning("dev-x", 51820); }), "auth.session_expired");
    EXPECT_EQ(seen("/api/token/refresh/"), 1u);
    EXPECT_EQ(seen("/api/ovrin/provisioning/"), 2u);
}

TEST_F(DevBackend, ForcedAnswersMapToTheirErrors) {
    AuthClient c(cfg);
    c.login(email, password);

    // A 409 with an empty body must still become a DeviceConflict, with the code "in_use" and an
    // empty device object.
    next({{"path", "/api/ovrin/device/register/"}, {"status", 409}, {"text", ""}});
    try {
        c.register_device(ojson{{"device_id", "dev-x"}}, false);
        // Without this, a call that returned normally would skip the checks in the handler and
        // pass.
        ADD_FAILURE() << "no conflict";
    } catch (const DeviceConflict& e) {
        EXPECT_EQ(e.code(), "in_use");
        EXPECT_EQ(e.key(), "auth.in_use");
        EXPECT_EQ(e.device(), ojson::object());
    }

    // The same HTML error page is reported differently by path: provisioning complains about the
    // JSON, login about the server.
    next({{"preset", "500-html"}, {"path", "/api/ovrin/provisioning/"}});
    EXPECT_EQ(key_of([&] { c.fetch_provisioning("dev-x", 51820); }), "auth.invalid_json");
    next({{"preset", "500-html"}, {"path", "/api/login/"}});
    EXPECT_EQ(key_of([&] { AuthClient(cfg).login(email, password); }), "auth.server_error");

    next({{"path", "/api/ovrin/provisioning/"}, {"status", 200}, {"json", {{"state", "pending"}}}});
    EXPECT_EQ(key_of([&] { c.fetch_provisioning("dev-x", 51820); }), "auth.unknown_state");
    // The ws_token is present but empty, and that must count as missing.
    next({{"path", "/api/ovrin/provisioning/"},
          {"status", 200},
          {"json", {{"state", "ready"}, {"device_token", "t"}, {"email", email}, {"ws_token", ""}}}});
    EXPECT_EQ(key_of([&] { c.fetch_provisioning("dev-x", 51820); }), "auth.missing_field");

    EXPECT_EQ(key_of([&] { AuthClient(cfg).login(email, "wrong"); }), "auth.bad_credentials");
    next({{"preset", "slow"}, {"path", "/api/me/"}, {"delay", 40}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.me(), ojson::object()) << "a time-out in me() is an empty profile";
    // The bound lies between the two, so a busy machine still passes while waiting for the whole
    // answer fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));  // the 5 s limit, not the 40 s answer
}
