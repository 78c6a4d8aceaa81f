/*
 * Covers the texts of the configuration mail and its delivery over SMTP. mail_texts is checked as
 * a plain function, from language, kind and names to subject and bodies. send_client_conf is run
 * against local mail servers that keep what they receive, so the tests can compare envelope,
 * login, TLS and MIME parts. Delivery problems are expected to give false and a log line, while an
 * unreadable attachment throws. The servers are shared between tests, which is why counts are
 * compared before and after each send.
 */
#include "tandrel/websocket/mailer.h"

#include "base/log.h"
#include "base/text.h"
#include "lib/peers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace ws = ovrin::tandrel::websocket;
using ovrin::testing::ojson;
using ovrin::testing::SmtpSink;
using ovrin::testing::TempDir;

TEST(MailTexts, LanguageKindAndSubject) {
    // "ES-es" picks Spanish, so case and region do not matter, and "pt" falls back to English. In
    // the last row the given subject replaces the default while the body stays the Spanish one.
    struct Case {
        std::string lang, kind, vpn_name;
        std::optional<std::string> subject;
        std::string want_subject, html_part;
    } cases[] = {
        {"ES-es", "new", "casa", std::nullopt, "Nuevo cliente VPN \"phone\"", "<p>Hola Ana,</p>"},
        {"es", "cert", "casa", std::nullopt, "Configuracion del cliente VPN \"phone\"",
         "cliente <b>phone</b> de tu servidor <b>casa</b>."},
        {"pt", "new", "casa", std::nullopt, "New VPN client \"phone\"", "<p>Hi Ana,</p>"},
        {"en", "cert", "", std::nullopt, "VPN client configuration \"phone\"", "of your server <b></b>."},
        {"es", "new", "casa", "Tu certificado \"phone\"", "Tu certificado \"phone\"", "<p>Hola Ana,</p>"},
    };
    for (const auto& c : cases) {
        auto t = ws::mail_texts(c.lang, c.kind, "phone", c.vpn_name, "Ana", c.subject);
        EXPECT_EQ(t.subject, c.want_subject) << c.lang << "/" << c.kind;
        EXPECT_NE(t.html.find(c.html_part), std::string::npos) << t.html;
        // The plain part is the same line in every row, whatever the language.
        EXPECT_EQ(t.plain, "Adjunto: configuracion WireGuard.");
    }
    // The table looks for fragments; this one comparison pins the complete HTML, including the
    // order of the paragraphs.
    EXPECT_EQ(ws::mail_texts("en", "new", "phone", "casa", "Ana").html,
              "<p>Hi Ana,</p><p>Attached is the WireGuard configuration for client <b>phone</b> of your server "
              "<b>casa</b>.</p><p>Import it in the WireGuard app to connect.</p><p>Ovrin</p>");
}

namespace {

// Mail servers shared by the suite, started on first use.
SmtpSink& sink(const std::string& mode, const std::string& auth = "") {
    static std::map<std::string, std::unique_ptr<SmtpSink>> sinks;
    // The key joins mode and login, so "starttls/" and "starttls/mailer:pw" are separate servers.
    // operator[] leaves a null pointer for a new key, which the next line fills; map references
    // stay valid as more servers are added.
    auto& s = sinks[mode + "/" + auth];
    if (!s) s = std::make_unique<SmtpSink>(mode, auth);
    return *s;
}

ojson smtp_for(SmtpSink& s, ojson extra) {
    ojson m{{"host", "127.0.0.1"}, {"port", s.port()}, {"from", "ovrin@example.com"}, {"ca_file", s.ca()}};
    // Entries in extra win over the defaults, which lets a row blank out "from" or swap in another
    // "ca_file".
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

const char* CONF = "[Interface]\nPrivateKey = secret\nAddress = 10.8.0.2/32\n";

}  // namespace

TEST(SendClientConf, ArrivesWithTheConfigAttachedOverEachTlsMode) {
    TempDir tmp;
    auto conf = tmp.write("clients/phone.conf", CONF);
    struct Case {
        const char* what;
        std::string mode, auth;
        ojson settings;
    } cases[] = {
        {"STARTTLS", "starttls", "", ojson::object()},
        {"implicit TLS, use_tls ignored", "ssl", "", {{"use_ssl", true}, {"use_tls", true}}},
        {"STARTTLS with login", "starttls", "mailer:pw", {{"user", "mailer"}, {"password", "pw"}}},
        {"implicit TLS with login, sender from user", "ssl", "mailer@example.com:pw",
         {{"use_ssl", true}, {"user", "mailer@example.com"}, {"password", "pw"}, {"from", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpSink& s = sink(c.mode, c.auth);
        // An earlier row or test may have used the same server, so the check is for one more mail
        // and not for a total of one.
        std::size_t before = s.mails().size();
        ASSERT_TRUE(ws::send_client_conf(smtp_for(s, c.settings), "owner@example.com", "phone", "casa", "Ana", conf,
                                         "es", "cert"));
        auto mails = s.mails();
        ASSERT_EQ(mails.size(), before + 1);
        const ojson& m = mails.back();
        EXPECT_TRUE(m["tls"].get<bool>());
        // auth is what the server saw, so a row without a login also proves that none was
        // attempted.
        EXPECT_EQ(m["auth"].get<bool>(), !c.auth.empty());
        EXPECT_EQ(m["rcpt_tos"], ojson::array({"owner@example.com"}));
        EXPECT_EQ(m["mail_from"], c.settings.contains("user") && c.settings.contains("from")
                                      ? c.settings["user"].get<std::string>()
                                      : std::string("ovrin@example.com"));
        EXPECT_EQ(m["subject"], "Configuracion del cliente VPN \"phone\"");
        EXPECT_EQ(m["content_type"], "multipart/mixed");

        // multipart/mixed, multipart/alternative, text/plain, text/html, the attachment
        const ojson& parts = m["parts"];
        // Asserted before the parts are indexed; the list is the message tree flattened from the
        // outside in.
        ASSERT_EQ(parts.size(), 5u) << parts.dump();
        EXPECT_EQ(parts[1]["content_type"], "multipart/alternative");
        EXPECT_EQ(parts[2]["content_type"], "text/plain");
        EXPECT_EQ(parts[2]["payload"], "Adjunto: configuracion WireGuard.");
        EXPECT_EQ(parts[3]["content_type"], "text/html");
        // The argument order differs between the two functions: mail_texts takes language and kind
        // first, send_client_conf takes them last.
        EXPECT_EQ(parts[3]["payload"], ws::mail_texts("es", "cert", "phone", "casa", "Ana").html);
        EXPECT_EQ(parts[4]["content_type"], "application/octet-stream");
        EXPECT_EQ(parts[4]["disposition"], "attachment");
        EXPECT_EQ(parts[4]["filename"], "phone.conf");
        // Compared with the whole text, so a changed line ending or a lost final newline in the
        // attachment would show.
        EXPECT_EQ(parts[4]["payload"], CONF);
    }
}

TEST(SendClientConf, RefusalsAndFailuresGiveFalseAndALogLine) {
    TempDir tmp;
    auto conf = tmp.write("phone.conf", CONF);
    std::string other_ca = ovrin::testing::make_unrelated_ca(tmp / "ca").string();
    struct Case {
        const char* what;
        std::string mode, auth;
        ojson settings;
        // Used by the rows that leave it out; only the last one gives its own recipient.
        std::string to = "owner@example.com";
    } cases[] = {
        // The password must never go out in the clear because a server offers no STARTTLS.
        {"server without STARTTLS", "plain", "", {{"user", "u"}, {"password", "p"}}},
        {"certificate from another CA", "starttls", "", {{"ca_file", other_ca}}},
        {"wrong password", "starttls", "mailer:pw", {{"user", "mailer"}, {"password", "nope"}}},
        {"recipient that would split the SMTP command", "starttls", "", ojson::object(),
         "owner@example.com>\r\nRCPT TO:<other@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpSink& s = sink(c.mode, c.auth);
        std::size_t before = s.mails().size();
        // Created anew for each row, so the line found below belongs to this send and not to an
        // earlier one.
        ovrin::base::LogCapture log;
        // Language and kind are left to their defaults, as the outcome here does not depend on the
        // texts.
        EXPECT_FALSE(ws::send_client_conf(smtp_for(s, c.settings), c.to, "phone", "casa", "Ana", conf));
        // The address as the line shows it: its line break escaped.
        EXPECT_TRUE(log.contains("ERROR tandrel.websocket.mailer: Could not send email to " +
                                 ovrin::base::log_safe(c.to) + ": "))
            << log.text();
        // A false result alone could hide a mail that went out before the error; the unchanged
        // count rules that out.
        EXPECT_EQ(s.mails().size(), before);
    }
    // Nobody listening at all.
    EXPECT_FALSE(ws::send_client_conf({{"host", "127.0.0.1"}, {"port", 9}}, "o@example.com", "phone", "", "", conf));
}

// The exception to the false-and-log rule: an unreadable configuration throws std::runtime_error,
// so a caller has to handle both outcomes.
TEST(SendClientConf, UnreadableFileFailsBeforeConnecting) {
    TempDir tmp;
    SmtpSink& s = sink("starttls");
    std::size_t before = s.mails().size();
    EXPECT_THROW(ws::send_client_conf(smtp_for(s, ojson::object()), "o@example.com", "phone", "", "", tmp / "gone.conf"),
                 std::runtime_error);
    // The server is up and would accept the mail, so the unchanged count comes from the missing
    // file and not from a failed connection.
    EXPECT_EQ(s.mails().size(), before);
}
