// The window flow against the development backend: saved sessions, the
// verification gate, the main window in the tray and sign-out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "desktop_env.h"
#include "shell/platform_utils.h"
#include "server_world.h"
#include "ui/app_controller.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/splash_window.h"
#include "ui/text.h"
#include "ui/verify_window.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::TempDir;
namespace session_store = auth::session_store;

// Which windows of a kind were ever visible while the flow ran.
struct Seen {
    // The flags are only ever raised, so a window that has closed again still counts as seen.
    bool login = false, splash = false, verify = false, main = false;
    void look() {
        // The list includes hidden windows, hence the visibility check before the kind is asked.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            login |= qobject_cast<LoginWindow*>(w) != nullptr;
            splash |= dynamic_cast<SplashWindow*>(w) != nullptr;
            verify |= qobject_cast<VerifyEmailWindow*>(w) != nullptr;
            main |= qobject_cast<MainWindow*>(w) != nullptr;
        }
    }
};

class AppControllerTest : public ::testing::Test {
protected:
    void SetUp() override { reset_backend(); }
    // Withdraws what a test queued at /control/next, such as the slow refresh below, so it cannot
    // reach the next test.
    void TearDown() override { backend().control("DELETE", "/control/next"); }

    // Returns a controller that is not started yet, so a test can still replace its hooks before
    // calling start() or open_main().
    std::unique_ptr<AppController> controller(const shell::Config& c) {
        auto ctl = std::make_unique<AppController>(c);
        // A fixed answer, so the result does not depend on which user runs the tests.
        ctl->is_admin = [] { return true; };
        // The flow alone: a server manager without WireGuard, and no opening work.
        ctl->main_window_parts = [c] {
            // The configuration is captured by copy because this runs later, when the main window
            // is opened.
            auto wg = std::make_shared<FakeServer>(c);
            wg->installed = false;
            return MainWindowParts{wg, nullptr, false};
        };
        return ctl;
    }
    // Runs the flow until `done`, noting every window that showed meanwhile.
    bool run_until(const std::function<bool()>& done, Seen* seen = nullptr) {
        // Looks before asking `done`, so the windows up at the last moment are noted too. One that
        // came and went between two rounds would be missed.
        return wait_until([&] {
            if (seen) seen->look();
            return done();
        });
    }
    // Goes through real key and mouse events, so the fields and the button have to be usable, not
    // merely present.
    static void type_sign_in(LoginWindow* w, const std::string& email, const std::string& password) {
        QTest::keyClicks(w->email_field(), QString::fromStdString(email));
        QTest::keyClicks(w->password_field(), QString::fromStdString(password));
        QTest::mouseClick(w->sign_in_button(), Qt::LeftButton);
    }
    // A session saved by an earlier remembered sign-in.
    void save_session() {
        // A client of its own, so the controller under test shares nothing with it but the file.
        // The login has to come first: it supplies the refresh token that is dereferenced below,
        // and the password itself is not saved.
        auth::AuthClient earlier(config);
        earlier.login(EMAIL, PASSWORD);
        session_store::save(config.data_dir(), EMAIL, *earlier.refresh_token());
    }
    // Takes null as not shown, since the controller returns null for a window it does not have.
    static bool shown(QWidget* w) { return w && w->isVisible(); }

    TempDir dir;
    // Made from dir, so it has to stay declared after it.
    shell::Config config = make_config(dir);
};

TEST_F(AppControllerTest, RememberedSignInIsResumedAtTheNextStartWithoutThePassword) {
    {
        // The block ends the first controller before the second starts, like a program that was
        // closed. The data folder belongs to the fixture and outlives it.
        auto first = controller(config);
        first->start();
        ASSERT_TRUE(shown(first->login()));
        EXPECT_FALSE(first->may_quit());
        type_sign_in(first->login(), EMAIL, PASSWORD);
        ASSERT_TRUE(run_until([&] { return shown(first->main_window()); }));
        // The sign-in window is not just hidden: the controller lets go of it once the main window
        // is up.
        EXPECT_EQ(first->login(), nullptr);
    }
    ASSERT_TRUE(session_store::load(config.data_dir()));

    // Slow enough that the splash is surely on screen for a while.
    backend().control("POST", "/control/next", {{"path", "/api/token/refresh/"}, {"delay", 0.5}, {"times", 1}});
    auto next = controller(config);
    // Records from start() on, so a sign-in window that flashed up during the resume would be
    // caught as well.
    Seen seen;
    next->start();
    EXPECT_FALSE(next->may_quit());  // a session being resumed keeps the program alive
    ASSERT_TRUE(run_until([&] { return shown(next->main_window()); }, &seen));
    EXPECT_TRUE(seen.splash);
    EXPECT_FALSE(seen.login);
    EXPECT_EQ(next->splash(), nullptr);
    EXPECT_EQ(next->login(), nullptr);
}

TEST_F(AppControllerTest, ResumeOutcomes) {
    // Each case ends in one of three windows: a reason_key means sign-in with that message, a gate
    // means the verification window, and neither means the main window.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* reason_key;  // the sign-in window's message; none: no sign-in window
        bool gate;
    } cases[] = {
        {"valid session", [] {}, nullptr, false},
        {"revoked refresh token",
         [] { backend().control("POST", "/control/revoke-refresh", {{"email", EMAIL}}); }, "auth.saved_session_expired",
         false},
        {"account without the service",
         [] { backend().control("POST", "/control/account", {{"email", EMAIL}, {"services", {"Mail"}}}); },
         "auth.no_ovrin", false},
        {"e-mail not confirmed",
         [] { backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", true}}); },
         nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases change the account or revoke its tokens, so each one starts from a fresh
        // backend.
        reset_backend();
        save_session();
        // Comes after save_session(), because that signs in normally; the account has to go bad
        // between the saved session and the next start.
        c.prepare();
        auto ctl = controller(config);
        Seen seen;
        ctl->start();
        // The splash stays for as long as the outcome is open, so its end tells that the flow has
        // decided.
        ASSERT_TRUE(run_until([&] { return !ctl->splash(); }, &seen));
        EXPECT_TRUE(seen.splash);
        if (c.reason_key) {
            ASSERT_TRUE(shown(ctl->login()));
            // The address comes from the saved session, so the user only has to type the password
            // again.
            EXPECT_EQ(ctl->login()->email_field()->text(), QString::fromStdString(EMAIL));
            EXPECT_EQ(ctl->login()->error_label()->text(), tr_text(c.reason_key));
            // A session the backend turned down is deleted, so the next start does not try it
            // again.
            EXPECT_FALSE(std::filesystem::exists(config.data_dir() / session_store::FILE));
        } else {
            EXPECT_FALSE(seen.login);
            EXPECT_EQ(shown(ctl->verify()), c.gate);
            // Main window and gate exclude each other, so with no message exactly one of them is
            // visible.
            EXPECT_EQ(shown(ctl->main_window()), !c.gate);
            // A pending confirmation does not cost the user the saved session.
            EXPECT_TRUE(session_store::load(config.data_dir()));
        }
    }
}

TEST_F(AppControllerTest, RememberOffAsksForThePasswordEvenWithASavedSession) {
    TempDir other;
    // A folder and configuration of its own, with a session written straight into the store, as if
    // remembering had been turned off later.
    shell::Config off = make_config(other, "[session]\nremember = false\n");
    auth::AuthClient earlier(off);
    earlier.login(EMAIL, PASSWORD);
    session_store::save(off.data_dir(), EMAIL, *earlier.refresh_token());
    auto ctl = controller(off);
    ctl->start();
    // Checked without waiting: start() goes directly to the sign-in window and no resume is begun.
    EXPECT_EQ(ctl->splash(), nullptr);
    ASSERT_TRUE(shown(ctl->login()));
    // Even the address in the saved file is left unused, unlike after a session that expired.
    EXPECT_TRUE(ctl->login()->email_field()->text().isEmpty());
}

TEST_F(AppControllerTest, UnconfirmedAccountStopsAtTheGateUntilTheBackendMarksItVerified) {
    backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", true}});
    auto ctl = controller(config);
    ctl->start();
    type_sign_in(ctl->login(), EMAIL, PASSWORD);
    Seen seen;
    ASSERT_TRUE(run_until([&] { return shown(ctl->verify()); }, &seen));
    // The main window must not appear even briefly on the way to the gate.
    EXPECT_FALSE(seen.main);
    EXPECT_EQ(ctl->login(), nullptr);
    EXPECT_EQ(ctl->main_window(), nullptr);

    // Kept to compare later: a check that finds the address still unconfirmed has to leave this
    // same window open.
    VerifyEmailWindow* gate = ctl->verify();
    QTest::mouseClick(gate->check_button(), Qt::LeftButton);
    // The button is disabled while the check runs, so its return to enabled marks the answer.
    ASSERT_TRUE(run_until([&] { return gate->check_button()->isEnabled(); }, &seen));
    EXPECT_EQ(gate->notice_label()->text(), tr_text("verify.not_yet"));
    EXPECT_EQ(ctl->verify(), gate);

    // The change happens only at the backend; the gate learns of it through the next click.
    backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", false}});
    QTest::mouseClick(gate->check_button(), Qt::LeftButton);
    ASSERT_TRUE(run_until([&] { return shown(ctl->main_window()); }, &seen));
    EXPECT_EQ(ctl->verify(), nullptr);
}

TEST_F(AppControllerTest, SigningOutAtTheGateForgetsTheSessionAndShowsAnEmptySignIn) {
    backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", true}});
    // The account is already pending here, so this also relies on an unconfirmed user being able
    // to sign in.
    save_session();
    auto ctl = controller(config);
    ctl->start();
    ASSERT_TRUE(run_until([&] { return shown(ctl->verify()); }));
    QTest::mouseClick(ctl->verify()->logout_button(), Qt::LeftButton);
    // No event loop is run in between: the change of windows happens within the click.
    ASSERT_TRUE(shown(ctl->login()));
    EXPECT_EQ(ctl->verify(), nullptr);
    // Signing out is the user's own choice, so neither the old address nor a reason is shown, in
    // contrast to a refused session.
    EXPECT_TRUE(ctl->login()->email_field()->text().isEmpty());
    EXPECT_TRUE(ctl->login()->error_label()->text().isEmpty());
    EXPECT_FALSE(std::filesystem::exists(config.data_dir() / session_store::FILE));
}

TEST_F(AppControllerTest, ClosedMainWindowLivesInTheTrayAndComesBack) {
    save_session();
    auto ctl = controller(config);
    ctl->start();
    ASSERT_TRUE(run_until([&] { return shown(ctl->main_window()); }));
    MainWindow* main = ctl->main_window();
    ASSERT_NE(main->tray(), nullptr) << "no system tray on the test display";
    EXPECT_TRUE(main->tray()->isVisible());

    // Closing only hides the window while the tray icon is there. The controller keeps the same
    // object, and the program must not end although no window is visible.
    main->close();
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(ctl->main_window(), main);
    EXPECT_TRUE(main->tray_notice_shown());
    EXPECT_FALSE(ctl->may_quit());

    // The program opened a second time.
    ctl->bring_to_front();
    EXPECT_TRUE(main->isVisible());
}

TEST_F(AppControllerTest, SignOutFromTheMainWindowReturnsToSignIn) {
    save_session();
    auto ctl = controller(config);
    ctl->start();
    ASSERT_TRUE(run_until([&] { return shown(ctl->main_window()); }));
    // A QPointer turns null by itself when the window is destroyed, which makes the deletion
    // visible to the test.
    QPointer<MainWindow> main = ctl->main_window();
    QTest::mouseClick(main->logout_button(), Qt::LeftButton);
    QMessageBox* question = nullptr;
    // The question is found by its object name among the window's children, and the search is
    // repeated until it has been opened.
    ASSERT_TRUE(run_until([&] { return (question = main->findChild<QMessageBox*>("logoutQuestion")) != nullptr; }));
    // The button is picked by its translated text, so it is found whatever its position or role.
    for (QAbstractButton* b : question->buttons())
        if (b->text() == tr_text("main.logout")) b->click();
    ASSERT_TRUE(run_until([&] { return shown(ctl->login()); }));
    EXPECT_EQ(ctl->main_window(), nullptr);
    // Waited for separately, because the controller may drop its pointer before the window itself
    // is deleted.
    EXPECT_TRUE(run_until([&] { return main.isNull(); }));
    EXPECT_FALSE(std::filesystem::exists(config.data_dir() / session_store::FILE));

    // Closing this sign-in window now ends the program.
    ctl->login()->close();
    // With no session, no main window in the tray and the sign-in window closed, nothing is left
    // to keep the program running.
    EXPECT_TRUE(ctl->may_quit());
}

TEST_F(AppControllerTest, WithoutAdministratorRightsTheMainWindowWarns) {
    auto ctl = controller(config);
    // Replaces the answer set by controller(), and has to do so before open_main() asks for it.
    ctl->is_admin = [] { return false; };
    // Connected before open_main(), since the signal is sent during that call and would otherwise
    // be lost.
    QSignalSpy warned(ctl.get(), &AppController::noadmin_warned);
    auto client = std::make_shared<auth::AuthClient>(config);
    client->login(EMAIL, PASSWORD);
    // Takes a client that is already signed in, so the sign-in flow is skipped and start() is not
    // needed.
    ctl->open_main(client);
    ASSERT_EQ(warned.count(), 1);
    auto* box = ctl->main_window()->findChild<QMessageBox*>("noadminWarning");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), tr_text("main.noadmin_title"));
    EXPECT_TRUE(box->text().contains(QString::fromStdString(shell::platform_utils::elevation_hint())));
    // The look of every other dialog: our picture, our word on OK and no stock picture on it.
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon) << "the platform's stock icon";
    EXPECT_FALSE(box->iconPixmap().isNull());
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), tr_text("common.ok"));
    EXPECT_TRUE(ok->icon().isNull());
    // The dashboard knows it too (its hero here tells first that WireGuard is
    // missing) and offers nothing it cannot do.
    MainWindow* w = ctl->main_window();
    EXPECT_TRUE(w->flows().facts().no_rights);
    // The buttons follow the facts with a delay, so their state is waited for; both have to be
    // disabled at the same time.
    EXPECT_TRUE(wait_until([&] { return !w->ui().unlink->isEnabled() && !w->ui().reconnect->isEnabled(); }));
}

}  // namespace
}  // namespace ovrin::ui
