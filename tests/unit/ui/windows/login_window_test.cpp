// The sign-in window against the development backend: typing, clicking and
// waiting for its signals as a user would.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "desktop_env.h"
#include "lib/silent_listener.h"
#include "shell/i18n.h"
#include "ui/login_window.h"
#include "ui/text.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::TempDir;
namespace session_store = auth::session_store;

// gtest builds a new fixture for each test, so every test has an empty data folder and no session
// saved by another. The backend and the language are shared by the whole process, which is why
// SetUp puts both back.
class LoginWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_backend();
        shell::i18n::set_language("en", false);
    }
    void TearDown() override { shell::i18n::set_language("en", false); }

    // Types into the fields as a user would and presses the button.
    static void sign_in(LoginWindow& w, const QString& email, const QString& password) {
        // keyClicks() inserts at the cursor, so without clearing, a second sign-in on the same
        // window would add to what the first one typed.
        w.email_field()->clear();
        w.password_field()->clear();
        QTest::keyClicks(w.email_field(), email);
        QTest::keyClicks(w.password_field(), password);
        QTest::mouseClick(w.sign_in_button(), Qt::LeftButton);
    }
    static size_t logins_seen() {
        // The reply may be the list itself or an object holding it under "requests"; both end up
        // as the number of entries.
        ojson r = backend().control("GET", "/control/requests?path=/api/login/");
        if (r.is_object() && r.contains("requests")) r = r["requests"];
        return r.size();
    }

    TempDir dir;
    shell::Config config = make_config(dir);
};

TEST_F(LoginWindowTest, MissingFieldStartsNoSignIn) {
    struct Case {
        const char* email;
        const char* password;
    } cases[] = {{"", "secret"}, {"   ", "secret"}, {"demo@ovrin.test", ""}};
    // The e-mail of three blanks counts as missing, the same as an empty one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("email '") + c.email + "' password '" + c.password + "'");
        LoginWindow w(config);
        sign_in(w, c.email, c.password);
        EXPECT_FALSE(w.loading());
        EXPECT_EQ(w.error_label()->text(), tr_text("login.missing_fields"));
    }
    // The look of the window alone could miss a request already sent, so the backend's own record
    // is asked as well, once for all three cases.
    EXPECT_EQ(logins_seen(), 0u);
}

TEST_F(LoginWindowTest, WrongPasswordShowsTheBackendMessageAndKeepsTheFields) {
    LoginWindow w(config);
    w.show();
    QSignalSpy logged_in(&w, &LoginWindow::logged_in);
    // The checks that follow run before wait_until() turns the event loop, so they see the state
    // the click itself left behind.
    sign_in(w, QString::fromStdString(EMAIL), "not-the-password");
    // The loading look while the worker runs.
    EXPECT_TRUE(w.loading());
    EXPECT_FALSE(w.sign_in_button()->isEnabled());
    EXPECT_EQ(w.sign_in_button()->text(), tr_text("login.connecting"));
    EXPECT_FALSE(w.email_field()->isEnabled());
    EXPECT_FALSE(w.password_field()->isEnabled());

    ASSERT_TRUE(wait_until([&] { return !w.loading(); }));
    EXPECT_EQ(w.error_label()->text(), tr_text("auth.bad_credentials"));
    EXPECT_EQ(w.email_field()->text(), QString::fromStdString(EMAIL));
    EXPECT_EQ(w.password_field()->text(), "not-the-password");
    EXPECT_TRUE(w.sign_in_button()->isEnabled());
    EXPECT_EQ(w.sign_in_button()->text(), tr_text("login.button"));
    EXPECT_TRUE(w.email_field()->isEnabled() && w.password_field()->isEnabled());
    // The password is what to type again: focus there, all of it selected.
    EXPECT_EQ(w.focusWidget(), w.password_field());
    EXPECT_EQ(w.password_field()->selectedText(), "not-the-password");
    EXPECT_EQ(logged_in.count(), 0);

    // The same failure again must not look as if nothing happened.
    QTest::mouseClick(w.sign_in_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !w.loading(); }));
    EXPECT_EQ(w.error_label()->text(), tr_text("auth.bad_credentials") + " (×2)");
    // The repeat count belongs to the repeated message: a different error replaces the text and
    // carries no "(×2)".
    sign_in(w, "", "x");
    EXPECT_EQ(w.error_label()->text(), tr_text("login.missing_fields"));
}

TEST_F(LoginWindowTest, UnreachableBackendShowsTheConnectionMessage) {
    TempDir other;
    // Port 1 on the loopback address normally has no listener, so the connection is refused at
    // once instead of using up the timeout.
    shell::Config nowhere(other.write("config.ini", "[backend]\nbase_url = https://127.0.0.1:1\ntimeout = 5\n"
                                                    "[agent]\ndata_dir = " + (other / "data").string() + "\n"));
    LoginWindow w(nowhere);
    sign_in(w, "demo@ovrin.test", "pw");
    ASSERT_TRUE(wait_until([&] { return !w.loading(); }));
    EXPECT_EQ(w.error_label()->text(), tr_text("auth.connection_error"));
}

// A backend that takes the connection and then hangs is not "out of reach".
TEST_F(LoginWindowTest, SilentBackendShowsTheTakingTooLongMessage) {
    // Declared before the window, so it outlives it. The timeout is 1 here against 10 in
    // make_config(), which keeps the wait for the silent answer short.
    ovrin::testing::SilentListener silent;
    TempDir other;
    shell::Config hung(other.write("config.ini", "[backend]\nbase_url = https://127.0.0.1:" +
                                                     std::to_string(silent.port()) + "\ntimeout = 1\n[agent]\ndata_dir = " +
                                                     (other / "data").string() + "\n"));
    LoginWindow w(hung);
    sign_in(w, "demo@ovrin.test", "pw");
    ASSERT_TRUE(wait_until([&] { return !w.loading(); }));
    EXPECT_EQ(w.error_label()->text(), tr_text("auth.timeout"));
}

TEST_F(LoginWindowTest, RememberedSignInSavesTheSessionBeforeHandingOn) {
    // Blanks around the e-mail are dropped; those in a password are part of it.
    backend().control("POST", "/control/account", {{"email", "blanks@ovrin.test"}, {"password", " two words "}});
    LoginWindow w(config);
    ASSERT_TRUE(w.remember_box()->isChecked());  // remember is on in config.ini by default
    std::optional<ojson> saved_at_signal;
    ClientPtr handed;
    // The lambda runs while the signal is being emitted. Reading the store there shows that the
    // session was already on disk when the client was handed on; reading it after the wait would
    // only show that it got there at some point.
    QObject::connect(&w, &LoginWindow::logged_in, [&](const ClientPtr& client) {
        handed = client;
        saved_at_signal = session_store::load(config.data_dir());
    });
    sign_in(w, "  blanks@ovrin.test ", " two words ");
    ASSERT_TRUE(wait_until([&] { return handed != nullptr; })) << w.error_label()->text().toStdString();
    EXPECT_EQ(handed, w.client());
    EXPECT_EQ(handed->user()["username"], "blanks@ovrin.test");
    ASSERT_TRUE(saved_at_signal);
    EXPECT_EQ((*saved_at_signal)["email"], "blanks@ovrin.test");
    EXPECT_EQ((*saved_at_signal)["refresh"], *handed->refresh_token());
}

TEST_F(LoginWindowTest, SignInWithoutRememberClearsAnEarlierSession) {
    // An earlier session is planted first, so finding none at the end means it was removed and not
    // merely that nothing was saved.
    session_store::save(config.data_dir(), "someone@ovrin.test", "old-refresh-token");
    LoginWindow w(config);
    // Aims at the tick itself, 8 pixels from the left edge and halfway down. The centre of a box
    // stretched wider than its label may not react to a click.
    QTest::mouseClick(w.remember_box(), Qt::LeftButton, {}, QPoint(8, w.remember_box()->height() / 2));
    ASSERT_FALSE(w.remember_box()->isChecked());
    QSignalSpy logged_in(&w, &LoginWindow::logged_in);
    sign_in(w, QString::fromStdString(EMAIL), QString::fromStdString(PASSWORD));
    ASSERT_TRUE(wait_until([&] { return logged_in.count() == 1; })) << w.error_label()->text().toStdString();
    EXPECT_FALSE(session_store::load(config.data_dir()));
    // An empty load() does not by itself say that the file is gone, so the file is looked for too.
    EXPECT_FALSE(std::filesystem::exists(config.data_dir() / session_store::FILE));
}

TEST_F(LoginWindowTest, RememberBoxFollowsTheConfiguration) {
    TempDir other;
    // The counterpart of the default: with no [session] section the box starts checked, as the
    // remembered sign-in test asserts.
    LoginWindow w(make_config(other, "[session]\nremember = false\n"));
    EXPECT_FALSE(w.remember_box()->isChecked());
}

TEST_F(LoginWindowTest, EnterInThePasswordFieldSignsIn) {
    LoginWindow w(config);
    QSignalSpy logged_in(&w, &LoginWindow::logged_in);
    QTest::keyClicks(w.email_field(), QString::fromStdString(EMAIL));
    QTest::keyClicks(w.password_field(), QString::fromStdString(PASSWORD));
    // The button is never touched, so only the key press in the field can have started the
    // sign-in.
    QTest::keyClick(w.password_field(), Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] { return logged_in.count() == 1; })) << w.error_label()->text().toStdString();
}

TEST_F(LoginWindowTest, OpenedAfterAFailedResumeShowsEmailReasonAndFocusesThePassword) {
    QString reason = tr_text("auth.saved_session_expired");
    LoginWindow w(config, "demo@ovrin.test", reason);
    w.show();
    EXPECT_EQ(w.email_field()->text(), "demo@ovrin.test");
    EXPECT_EQ(w.error_label()->text(), reason);
    EXPECT_EQ(w.focusWidget(), w.password_field());

    LoginWindow empty(config);
    EXPECT_TRUE(empty.error_label()->text().isEmpty());
    // This window is never shown. focusWidget() still names the child that last took the focus
    // inside it, while hasFocus() would also need the window to be active.
    EXPECT_EQ(empty.focusWidget(), empty.email_field());
}

TEST_F(LoginWindowTest, EyeShowsAndHidesThePasswordAndSaysWhatTheNextClickDoes) {
    LoginWindow w(config);
    ASSERT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.eye_action()->toolTip(), tr_text("login.show_password"));
    // The tooltip names the next action, not the present state: a hidden password offers to show
    // it, a visible one to hide it.
    w.eye_action()->trigger();
    EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(w.eye_action()->toolTip(), tr_text("login.hide_password"));
    w.eye_action()->trigger();
    EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w.eye_action()->toolTip(), tr_text("login.show_password"));
}

TEST_F(LoginWindowTest, ForgottenPasswordLinkCarriesTheLanguageButEnglish) {
    // English has no language part in the address: "es" gives base + "/es/reset_password/", while
    // "en" gives base + "/reset_password/".
    std::string base = config.backend_base_url();
    struct Case {
        const char* language;
        std::string url;
    } cases[] = {{"es", base + "/es/reset_password/"}, {"en", base + "/reset_password/"},
                 {"gl", base + "/gl/reset_password/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // Set before the window is built, so that its link is made in this language.
        shell::i18n::set_language(c.language, false);
        LoginWindow w(config);
        // The pattern runs from href to the closing quote, so the whole address has to match and
        // an extra language part would fail.
        EXPECT_TRUE(w.forgot_link()->text().contains("href=\"" + QString::fromStdString(c.url) + "\""))
            << w.forgot_link()->text().toStdString();
        // With this on, the label opens the address itself instead of emitting linkActivated().
        EXPECT_TRUE(w.forgot_link()->openExternalLinks());
    }
}

}  // namespace
}  // namespace ovrin::ui
