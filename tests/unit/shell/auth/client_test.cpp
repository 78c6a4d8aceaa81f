/*
 * Checks the client that signs in to the backend and calls it: the requests it sends, the error
 * key each answer turns into, and what it keeps of a session. Most tests start a local HTTP server
 * whose handler plays the backend, point a client at it through config_for and then read the
 * recorded requests. Tests that need a session use Signed, which logs in while being built, so
 * request 0 in its record is that login. key_of turns a thrown AuthError into its key, so tables
 * can compare outcomes as plain strings. The transport test swaps the proper answers for a closed
 * port, silence or bytes of another protocol.
 */
#include "shell/auth/client.h"

#include "http_fixture.h"
#include "shell/config.h"
#include "shell/i18n.h"
#include "lib/silent_listener.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace ovrin::auth;
using ovrin::testing::HttpFixture;
using ovrin::testing::HttpReply;
using ovrin::testing::SilentListener;
using ovrin::testing::HttpRequest;

namespace {

ApiConfig config_for(const HttpFixture& srv, int timeout = 5) {
    static std::once_flag texts;
    // The folder with the texts is set once per process, because error messages are looked up
    // there and any of these tests may run first or alone.
    std::call_once(texts, [] { ovrin::shell::i18n::set_texts_dir(OVRIN_SOURCE_DIR "/assets/i18n"); });
    ApiConfig c;
    c.base_url = srv.url() + "/";  // a trailing slash must not double up
    c.timeout = timeout;
    return c;
}

// Several tests depend on these values: acc1 must come back as the bearer token and ref1 as the
// refresh token.
const char* GOOD_LOGIN = R"({"token": "acc1", "refresh": "ref1", "user": {"email": "ana@example.com"}})";

// A signed-in client against a fixture whose non-login answers come from `rest`.
struct Signed {
    // The handler is copied into the server, but what it captured by reference must outlive this
    // object. Requests to refresh the token go to it as well; only the login is answered here.
    explicit Signed(HttpFixture::Handler rest, int timeout = 5)
        : srv([rest](const HttpRequest& r) {
              // Answered ahead of rest, so a test can let every other path fail with 401 and still
              // begin with a valid session.
              if (r.path == "/api/login/") return HttpReply{200, GOOD_LOGIN};
              return rest(r);
          }),
          client(config_for(srv, timeout)) {
        // A failing login throws out of the constructor, so no test body runs without a session.
        client.login("ana@example.com", "pw");
    }
    // The server must be declared before the client: members are built in this order, and the
    // client's configuration asks the server for its address.
    HttpFixture srv;
    AuthClient client;
};

// Only AuthError is turned into text. Any other exception passes through and fails the test, so an
// unexpected type cannot be mistaken for a result.
template <class F>
std::string key_of(F&& f) {
    try {
        f();
    } catch (const AuthError& e) {
        return e.key();
    }
    return "no error";
}

}  // namespace

// The token is accepted as "token" or "access". A services list without Ovrin refuses the account,
// while a missing list is no obstacle. The statuses 400, 401 and 403 all read as wrong
// credentials, any tested 5xx as a server fault whatever its body, and 418 falls to the general
// refusal.
TEST(AuthLogin, AnswersMapToErrorsOrUser) {
    struct Case {
        int status;
        std::string body;
        std::string key;  // empty: success
    } cases[] = {
        {200, GOOD_LOGIN, ""},
        {200, R"({"access": "acc1"})", ""},  // no services list at all is fine
        {200, R"({"token": "a", "user": {"services": ["Ovrin", "Mail"]}})", ""},
        {200, R"({"token": "a", "user": {"services": ["Mail"]}})", "auth.no_ovrin"},
        {200, R"({"refresh": "r"})", "auth.no_token"},
        {200, "<html>oops</html>", "auth.invalid_json"},
        {400, "{}", "auth.bad_credentials"},
        {401, "{}", "auth.bad_credentials"},
        {403, "{}", "auth.bad_credentials"},
        {500, "<html><body>Server Error</body></html>", "auth.server_error"},
        {503, "", "auth.server_error"},
        {418, "{}", "auth.rejected"},
    };
    for (const auto& c : cases) {
        HttpFixture srv([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        AuthClient client(config_for(srv));
        std::string got = key_of([&] { client.login("ana@example.com", "pw"); });
        EXPECT_EQ(got, c.key.empty() ? "no error" : c.key) << c.status << " " << c.body;
        if (c.key.empty()) {
            EXPECT_TRUE(client.token().has_value());
            // The username comes from the argument of login, since the row {"access": "acc1"}
            // brings no user at all.
            EXPECT_EQ(client.user()["username"], "ana@example.com");
        } else {
            EXPECT_FALSE(client.token().has_value()) << "a failed sign-in keeps no token";
        }
    }
}

TEST(AuthLogin, KeepsTokensAndSendsBearerAndServiceHeader) {
    Signed s([](const HttpRequest&) { return HttpReply{200, "{}"}; });
    EXPECT_EQ(s.client.user()["email"], "ana@example.com");
    EXPECT_EQ(*s.client.refresh_token(), "ref1");
    EXPECT_TRUE(s.client.verify());
    auto reqs = s.srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Compared as text, so the order of the members and the spacing count, not just the values.
    EXPECT_EQ(reqs[0].body, R"({"username": "ana@example.com", "password": "pw"})");
    // The login must go out without a bearer header, because no token exists yet; the service
    // header is needed on both requests.
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    for (const auto& r : reqs) EXPECT_EQ(r.headers.at("x-service"), "Ovrin");
    EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer acc1");
    EXPECT_EQ(reqs[1].path, "/api/ping-auth/");
}

// The body's code decides first: a known one gives its own key. With an unknown code the backend's
// detail is shown as it is and the key stays empty; without a detail the general key for the
// status is used. An empty 409 still counts as "in_use", while HTML with a 500 is reported as
// invalid JSON and a well-formed 502 as an action that cannot be completed.
TEST(AuthChecked, ErrorAnswersBecomeTranslatedErrors) {
    struct Case {
        int status;
        std::string body;
        std::string key;      // AuthError::key()
        std::string message;  // when the backend's own text is shown
        bool conflict;
        std::string code;
    } cases[] = {
        {409, "", "auth.in_use", "", true, "in_use"},
        {409, R"({"code": "other_device", "device": {"label": "pc-salon"}})", "auth.other_device", "", true,
         "other_device"},
        {409, R"({"code": "weird", "detail": "Otro equipo lo sirve"})", "", "Otro equipo lo sirve", true, "weird"},
        {409, R"({"code": "weird"})", "auth.in_use", "", true, "weird"},
        {403, R"({"code": "no_ovrin"})", "auth.no_ovrin", "", false, ""},
        {403, R"({"code": "zzz", "detail": "Texto tal cual"})", "", "Texto tal cual", false, ""},
        {404, "{}", "auth.rejected_action", "", false, ""},
        {400, "[1, 2]", "auth.rejected_action", "", false, ""},  // JSON that is not an object reads as empty
        {500, "<html>boom</html>", "auth.invalid_json", "", false, ""},
        {502, "{}", "auth.cannot_complete", "", false, ""},
    };
    for (const auto& c : cases) {
        Signed s([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        try {
            s.client.relay_enable("PUBKEY");
            ADD_FAILURE() << "no error for " << c.status << " " << c.body;
        } catch (const DeviceConflict& e) {
            // Only the 409 rows may arrive here. A conflict thrown as a plain AuthError would land
            // in the handler below and fail on its first check.
            EXPECT_TRUE(c.conflict) << c.body;
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.key(), c.key);
            // Just one row carries a device. For the others the result must be an empty object,
            // not null, so that callers can read members from it directly.
            ojson want = c.body.find("pc-salon") != std::string::npos ? ojson{{"label", "pc-salon"}} : ojson::object();
            EXPECT_EQ(e.device(), want);
            if (!c.message.empty()) {
                EXPECT_STREQ(e.what(), c.message.c_str());
            }
        } catch (const AuthError& e) {
            EXPECT_FALSE(c.conflict) << c.body;
            EXPECT_EQ(e.key(), c.key) << c.status << " " << c.body;
            if (!c.message.empty()) {
                EXPECT_STREQ(e.what(), c.message.c_str());
            }
        }
    }
}

// The expected message is built with the same text lookup, so the test fixes which operation and
// status are filled in and not the wording.
TEST(AuthChecked, GenericMessagesNameTheOperationAndStatus) {
    Signed s([](const HttpRequest&) { return HttpReply{404, "{}"}; });
    try {
        s.client.fetch_provisioning("dev1", 51820);
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.what(), text("auth.rejected_action", {{"what", text("auth.what_provisioning")}, {"code", "404"}}));
    }
}

// Only a "ready" record must have its fields, and an empty ws_token counts as missing. The states
// "new" and "other_device" pass without them; any other state, or none, is refused.
TEST(AuthProvisioning, RecordChecks) {
    struct Case {
        std::string body;
        std::string key;
        std::string var;  // must appear in the message
    } cases[] = {
        {R"({"state": "ready", "device_token": "d", "email": "e", "ws_token": "w"})", "", ""},
        {R"({"state": "new"})", "", ""},
        {R"({"state": "other_device", "device": {"label": "x"}})", "", ""},
        {R"({"state": "ready", "device_token": "d", "email": "e", "ws_token": ""})", "auth.missing_field", "ws_token"},
        {R"({"state": "ready", "device_token": "d", "ws_token": "w"})", "auth.missing_field", "email"},
        {R"({"state": "pending"})", "auth.unknown_state", "pending"},
        {R"({})", "auth.unknown_state", ""},
    };
    for (const auto& c : cases) {
        Signed s([&](const HttpRequest&) { return HttpReply{200, c.body}; });
        try {
            ojson rec = s.client.fetch_provisioning("dev1", 51820);
            EXPECT_TRUE(c.key.empty()) << c.body;
            // The record comes back with the same content as the answer: nothing is added, dropped
            // or renamed.
            EXPECT_EQ(rec, ojson::parse(c.body));
        } catch (const AuthError& e) {
            EXPECT_EQ(e.key(), c.key) << c.body;
            // For a row with an empty var this holds for any message, since an empty string is
            // found at position 0. It says something only where a field or state is named.
            EXPECT_NE(std::string(e.what()).find(c.var), std::string::npos) << e.what();
        }
    }
}

// One answer serves all six calls because a complete "ready" record satisfies the strictest of
// them, so only the requests differ.
TEST(AuthProvisioning, RequestShapes) {
    Signed s([](const HttpRequest&) {
        return HttpReply{200, R"({"state": "ready", "device_token": "d", "email": "e", "ws_token": "w"})"};
    });
    s.client.fetch_provisioning("dev 1", 51820);
    s.client.register_device(ojson{{"device_id", "dev1"}, {"device_name", "pc"}}, true);
    s.client.relay_enable("PUB");
    s.client.relay_disable();
    s.client.unregister_device("dev1");
    s.client.release_device("dev1");
    auto r = s.srv.requests();
    // The login plus the six calls above; the indexes below therefore start at 1.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[1].method, "GET");
    EXPECT_EQ(r[1].path, "/api/ovrin/provisioning/");
    // The space in the device id becomes %20 in the query, while the header on the same request
    // carries it unchanged.
    EXPECT_EQ(r[1].query, "vpn_port=51820&device_id=dev%201");
    EXPECT_EQ(r[1].headers.at("x-device-id"), "dev 1");
    // The replace flag is not part of what the caller passed in; it comes from the second argument
    // and is added after the caller's members.
    EXPECT_EQ(r[2].body, R"({"device_id": "dev1", "device_name": "pc", "replace": true})");
    // The header is filled from the device_id member, so the two cannot disagree.
    EXPECT_EQ(r[2].headers.at("x-device-id"), "dev1");
    EXPECT_EQ(r[3].body, R"({"public_key": "PUB"})");
    EXPECT_EQ(r[4].path, "/api/ovrin/relay/disable/");
    // A call without arguments still sends an empty JSON object instead of an empty body.
    EXPECT_EQ(r[4].body, "{}");
    EXPECT_EQ(r[5].path, "/api/ovrin/device/unregister/");
    EXPECT_EQ(r[5].body, R"({"device_id": "dev1"})");
    EXPECT_EQ(r[6].path, "/api/ovrin/device/release/");
    EXPECT_EQ(r[6].headers.at("x-device-id"), "dev1");
}

TEST(AuthRefresh, One401RefreshesAndRetriesOnce) {
    // Counts only the relay calls, since login and refresh are answered before the counter is
    // reached.
    std::atomic<int> prov_calls{0};
    Signed s([&](const HttpRequest& r) {
        if (r.path == "/api/token/refresh/") return HttpReply{200, R"({"access": "acc2"})"};
        // The first answer says the access token expired; the retry must carry the new one.
        if (prov_calls++ == 0) return HttpReply{401, "{}"};
        // A retry that still carried acc1 would get a second 401 and relay_enable would throw, so
        // the result below also proves that the new token was used.
        if (r.headers.at("authorization") != "Bearer acc2") return HttpReply{401, "{}"};
        return HttpReply{200, R"({"public_key": "x", "endpoint": "1.2.3.4:51820", "tunnel_ip": "10.99.0.2"})"};
    });
    ojson relay = s.client.relay_enable("PUB");
    EXPECT_EQ(relay["endpoint"], "1.2.3.4:51820");
    EXPECT_EQ(prov_calls.load(), 2);
    auto r = s.srv.requests();
    // In order: login, relay call refused with 401, refresh with ref1, relay call repeated with
    // acc2.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].body, R"({"refresh": "ref1"})");
    // The refresh answer has only an access token, so that one is replaced and the stored refresh
    // token must survive for the next time.
    EXPECT_EQ(*s.client.token(), "acc2");
    EXPECT_EQ(*s.client.refresh_token(), "ref1") << "the refresh token itself stays";
}

// The handler refuses each relay call, so without a limit on retries the client would refresh and
// repeat for ever. Both ways of failing end in the same key, and the number of requests tells them
// apart.
TEST(AuthRefresh, Still401AfterRefreshOrFailedRefreshIsSessionExpired) {
    for (int refresh_status : {200, 401}) {
        Signed s([&](const HttpRequest& r) {
            if (r.path == "/api/token/refresh/") return HttpReply{refresh_status, R"({"access": "acc2"})"};
            return HttpReply{401, "{}"};
        });
        EXPECT_EQ(key_of([&] { s.client.relay_disable(); }), "auth.session_expired");
        // login, request, refresh, and the single retry only when the refresh worked
        EXPECT_EQ(s.srv.requests().size(), refresh_status == 200 ? 4u : 3u);
    }
}

// The two calls that answer are refresh(), which gives false when it has no refresh token, and
// me(), which gives an empty object when the server fails. restore() does throw, because without a
// usable answer there is no session to return.
TEST(AuthRefresh, RefreshAndMeAnswerInsteadOfFailing) {
    HttpFixture srv([](const HttpRequest& r) {
        if (r.path == "/api/token/refresh/") return HttpReply{200, "not json"};
        return HttpReply{500, "{}"};
    });
    AuthClient client(config_for(srv));
    EXPECT_FALSE(client.refresh()) << "no refresh token yet";
    EXPECT_EQ(key_of([&] { client.restore("ana@example.com", "r"); }), "auth.invalid_json");

    Signed s([](const HttpRequest& r) {
        if (r.path == "/api/me/") return HttpReply{503, "<html/>"};
        return HttpReply{200, "{}"};
    });
    EXPECT_EQ(s.client.me(), ojson::object());
}

TEST(AuthSession, RestoreLogoutAndSessionMap) {
    // The handler holds this and refresh_status by reference, so assigning to them later changes
    // what the same server answers next.
    std::string profile = R"({"email": "ana@example.com", "plan": "free", "ovrin_email_pending": true})";
    std::string refresh_status = "200";
    HttpFixture srv([&](const HttpRequest& r) {
        if (r.path == "/api/token/refresh/")
            return refresh_status == "200" ? HttpReply{200, R"({"token": "acc9"})"} : HttpReply{401, "{}"};
        if (r.path == "/api/me/") return HttpReply{200, profile};
        return HttpReply{200, "{}"};
    });
    AuthClient client(config_for(srv));
    EXPECT_FALSE(client.session().has_value());

    ojson user = client.restore("ana@example.com", "saved");
    EXPECT_EQ(user["username"], "ana@example.com");
    EXPECT_EQ(user["plan"], "free");
    EXPECT_TRUE(client.needs_email_verification());
    // The session to be saved holds just the email and the refresh token; the access token acc9 is
    // left out. "saved" is still the value passed in, as the refresh answer brought no new one.
    EXPECT_EQ(*client.session(), (ojson{{"email", "ana@example.com"}, {"refresh", "saved"}}));

    client.logout();
    EXPECT_FALSE(client.session().has_value());
    // After a logout, calls that need a session refuse with their own key, whereas verify() simply
    // answers false.
    EXPECT_EQ(key_of([&] { client.relay_disable(); }), "auth.login_first");
    EXPECT_EQ(key_of([&] { client.resend_verification(); }), "auth.login_first");
    EXPECT_FALSE(client.verify());

    profile = R"({"services": ["Mail"]})";
    // Here the services come from the profile and not from a login answer, so restoring an old
    // session checks the right to Ovrin again.
    EXPECT_EQ(key_of([&] { client.restore("ana@example.com", "saved"); }), "auth.no_ovrin");

    refresh_status = "401";
    EXPECT_EQ(key_of([&] { client.restore("ana@example.com", "old"); }), "auth.saved_session_expired");
    // A refused refresh token is forgotten, so it is not tried again or saved as a session.
    EXPECT_FALSE(client.refresh_token().has_value());
}

// When ovrin_email_pending is present it decides alone, even against the other flag, as the first
// two rows show. requires_email_verification counts only in its absence, and with neither no
// verification is needed.
TEST(AuthSession, NeedsEmailVerification) {
    struct Case {
        std::string user;
        bool needs;
    } cases[] = {
        {R"({"ovrin_email_pending": false, "requires_email_verification": true})", false},
        {R"({"ovrin_email_pending": true, "requires_email_verification": false})", true},
        {R"({"requires_email_verification": true})", true},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        std::string body = R"({"token": "a", "user": )" + c.user + "}";
        HttpFixture srv([&](const HttpRequest&) { return HttpReply{200, body}; });
        AuthClient client(config_for(srv));
        client.login("ana@example.com", "pw");
        EXPECT_EQ(client.needs_email_verification(), c.needs) << c.user;
    }
}

// Status and body must both fit: a 429 that says "sent" is still a failure. Problems are reported
// as false and never thrown in these cases, not even for an HTML error page.
TEST(AuthResend, OnlyA200WithSentOrVerified) {
    struct Case {
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {200, R"({"status": "sent"})", true},
        {200, R"({"status": "verified"})", true},
        {200, R"({"status": "later"})", false},
        {429, R"({"status": "sent"})", false},
        {500, "<html/>", false},
    };
    for (const auto& c : cases) {
        Signed s([&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        EXPECT_EQ(s.client.resend_verification(), c.ok) << c.status << c.body;
    }
}

// Each way of failing below the HTTP level has its own key, because the user is told something
// different for a refused connection, a slow server, a failed TLS handshake and an answer that
// makes no sense.
TEST(AuthTransport, FailuresMapToTheirTexts) {
    // Nothing listens on a port we just had and closed.
    int dead_port;
    {
        HttpFixture tmp([](const HttpRequest&) { return HttpReply{}; });
        dead_port = tmp.port();
    }
    ApiConfig refused;
    refused.base_url = "http://127.0.0.1:" + std::to_string(dead_port);
    EXPECT_EQ(key_of([&] { AuthClient(refused).login("a", "b"); }), "auth.connection_error");

    // The delayed answer is itself a valid login, so only the waiting can make this fail. The
    // delay must stay longer than the client's timeout.
    HttpFixture slow([](const HttpRequest&) { return HttpReply{200, GOOD_LOGIN, "application/json", 2500}; });
    EXPECT_EQ(key_of([&] { AuthClient(config_for(slow, 1)).login("a", "b"); }), "auth.timeout");

    // A server that takes the connection and never answers is slow, not out of
    // reach, whether the silence comes before the TLS handshake or after the request.
    SilentListener silent;
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        ApiConfig hung;
        hung.base_url = std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port());
        // Keeps the test short: each scheme has to wait out the full timeout once.
        hung.timeout = 1;
        EXPECT_EQ(key_of([&] { AuthClient(hung).login("a", "b"); }), "auth.timeout");
    }

    // Speaking TLS to a plain HTTP server fails in the handshake.
    HttpFixture plain([](const HttpRequest&) { return HttpReply{200, GOOD_LOGIN}; });
    plain.set_greeting("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    ApiConfig tls;
    tls.base_url = "https://127.0.0.1:" + std::to_string(plain.port());
    EXPECT_EQ(key_of([&] { AuthClient(tls).login("a", "b"); }), "auth.tls_error");

    // Something that is not HTTP at all is a network error that says what came.
    HttpFixture other([](const HttpRequest&) { return HttpReply{}; });
    other.set_greeting("SSH-2.0-OpenSSH_9.2\r\n");
    ApiConfig ssh;
    ssh.base_url = other.url();
    EXPECT_EQ(key_of([&] { AuthClient(ssh).login("a", "b"); }), "auth.network_error");
}

// All three slashes at the end of base_url go, so joining it with an endpoint leaves exactly one.
// Endpoints not named in the ini keep their defaults, as login_endpoint shows, and a missing file
// is no error but gives the default base_url.
TEST(AuthConfig, ComesFromConfigIni) {
    ovrin::testing::TempDir d;
    auto ini = d.write("config.ini",
                       "[backend]\nbase_url = https://backend.test///\ntimeout = 7\nverify_ssl = no\n"
                       "me_endpoint = /api/v2/me/\nca_file = /etc/ovrin/ca.pem\n");
    ApiConfig a = ApiConfig::from(ovrin::shell::Config(ini));
    EXPECT_EQ(a.url(a.me_endpoint), "https://backend.test/api/v2/me/");
    EXPECT_EQ(a.url(a.login_endpoint), "https://backend.test/api/login/");
    EXPECT_EQ(a.timeout, 7);
    EXPECT_FALSE(a.verify_ssl);
    EXPECT_EQ(a.ca_file, "/etc/ovrin/ca.pem");
    EXPECT_EQ(ApiConfig::from(ovrin::shell::Config(d / "missing.ini")).base_url, ApiConfig().base_url);
}
