// The e-mail verification gate against the development backend.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "shell/auth/client.h"
#include "desktop_env.h"
#include "ui/text.h"
#include "ui/verify_window.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::TempDir;

// Drives VerifyEmailWindow with real clicks and checks its notice, buttons and signals against the
// answers of the development backend. Each test starts from a signed-in account whose e-mail is
// still pending, so the gate has something to wait for. A test steers the answers in two ways: it
// changes the account itself, or it queues a rule for one path before the click that will meet it.
// Requests finish in the background, so results are read only once busy() drops or a signal
// arrives.
class VerifyWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the account is marked pending before login, because the client's
        // answer is asserted straight after it.
        reset_backend();
        backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", true}});
        client = std::make_shared<auth::AuthClient>(config);
        client->login(EMAIL, PASSWORD);
        ASSERT_TRUE(client->needs_email_verification());
    }
    // A rule left queued would answer requests of the next test, even when this one stopped early
    // at a failed ASSERT.
    void TearDown() override { backend().control("DELETE", "/control/next"); }
    static void next(const ojson& rule) { backend().control("POST", "/control/next", rule); }
    static void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    // Presses the check button and waits for the answer; the notice it left.
    static QString check_once(VerifyEmailWindow& w) {
        click(w.check_button());
        // This relies on the click setting busy() before it returns; otherwise the wait would end
        // at once and the old notice would be read.
        EXPECT_TRUE(wait_until([&] { return !w.busy(); }));
        return w.notice_label()->text();
    }

    // Declaration order counts: config is built from dir, and the folder outlives both config and
    // client on destruction.
    TempDir dir;
    shell::Config config = make_config(dir);
    ClientPtr client;
};

TEST_F(VerifyWindowTest, ShowsTheAccountsEmail) {
    VerifyEmailWindow w(client);
    bool found = false;
    // The text is compared too, since the object name alone is not unique: the notice label also
    // becomes "heroSub" after a successful resend.
    for (QLabel* l : w.findChildren<QLabel*>()) found |= l->objectName() == "heroSub" && l->text() == "demo@ovrin.test";
    EXPECT_TRUE(found);
    EXPECT_TRUE(w.notice_label()->text().isEmpty());
}

TEST_F(VerifyWindowTest, ResendKeepsBothButtonsOffUntilTheAnswer) {
    // The one-second delay keeps the request in flight long enough to check the disabled buttons
    // and the sending text.
    next({{"path", "/api/resend-verification/"}, {"delay", 1.0}, {"times", 1}});
    VerifyEmailWindow w(client);
    // isVisible() is false for a child of a window that was never shown, so the notice check below
    // needs this.
    w.show();
    click(w.resend_button());
    EXPECT_FALSE(w.resend_button()->isEnabled());
    EXPECT_FALSE(w.check_button()->isEnabled());
    EXPECT_EQ(w.notice_label()->text(), tr_text("verify.sending"));
    EXPECT_TRUE(w.notice_label()->isVisible());
    // A second press while the first is on its way starts nothing.
    w.check_button()->click();

    ASSERT_TRUE(wait_until([&] { return !w.busy(); }));
    EXPECT_TRUE(w.resend_button()->isEnabled());
    EXPECT_TRUE(w.check_button()->isEnabled());
    EXPECT_EQ(w.notice_label()->text(), tr_text("verify.sent"));
    EXPECT_EQ(w.notice_label()->objectName(), "heroSub");
}

// The card keeps its height whatever the message: none, a short one, the
// two-line alert.
TEST_F(VerifyWindowTest, CardStaysPutWhenTheMessageChanges) {
    VerifyEmailWindow w(client);
    w.show();
    // The reference height is taken only once the window is on screen, with its first layout done.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, 60000));
    const int height = w.height();
    click(w.check_button());
    ASSERT_TRUE(wait_until([&] { return !w.busy(); }));
    EXPECT_EQ(w.notice_label()->text(), tr_text("verify.not_yet"));
    // A new text only posts a layout request; without this pass the old height would be compared
    // with itself.
    QCoreApplication::processEvents();
    EXPECT_EQ(w.height(), height);
    QLabel* notice = w.notice_label();
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << "the alert's second line is cut";
}

TEST_F(VerifyWindowTest, ResendRefusedOrFailedIsAnAlert) {
    // The second case answers 200 yet must still alert: success depends on the status in the body,
    // not on the HTTP code alone.
    struct Case {
        const char* what;
        ojson rule;
    } cases[] = {
        {"backend error", {{"path", "/api/resend-verification/"}, {"status", 500}, {"json", {{"detail", "x"}}}}},
        {"unknown status", {{"path", "/api/resend-verification/"}, {"status", 200}, {"json", {{"status", "queued"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        next(c.rule);
        VerifyEmailWindow w(client);
        click(w.resend_button());
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }));
        EXPECT_EQ(w.notice_label()->text(), tr_text("verify.send_error"));
        EXPECT_EQ(w.notice_label()->objectName(), "statusWarn");
        // These rules carry no "times", so each is removed before the next case queues its own.
        backend().control("DELETE", "/control/next");
    }
}

TEST_F(VerifyWindowTest, CheckWaitsUntilTheBackendMarksTheEmailConfirmed) {
    VerifyEmailWindow w(client);
    // The spy has to exist before the click, as it records only later emissions.
    QSignalSpy verified(&w, &VerifyEmailWindow::verified);
    EXPECT_EQ(check_once(w), tr_text("verify.not_yet"));
    EXPECT_EQ(verified.count(), 0);
    EXPECT_EQ(w.notice_label()->objectName(), "statusWarn");

    backend().control("POST", "/control/account", {{"email", EMAIL}, {"ovrin_email_pending", false}});
    click(w.check_button());
    ASSERT_TRUE(wait_until([&] { return verified.count() == 1; }));
    EXPECT_EQ(verified.at(0).at(0).value<ClientPtr>(), client);
    // The fresh profile was laid over the user record the client keeps.
    EXPECT_EQ(client->user()["ovrin_email_pending"], false);
    // A profile field other than the flag must be present as well.
    EXPECT_EQ(client->user()["first_name"], "Demo");
}

TEST_F(VerifyWindowTest, CheckWithoutAProfileCountsAsNotYet) {
    // The profile request itself fails here; the gate stays shut and shows the same notice as for
    // an unconfirmed address.
    next({{"path", "/api/me/"}, {"status", 500}, {"text", "down"}});
    VerifyEmailWindow w(client);
    QSignalSpy verified(&w, &VerifyEmailWindow::verified);
    EXPECT_EQ(check_once(w), tr_text("verify.not_yet"));
    EXPECT_EQ(verified.count(), 0);
}

TEST_F(VerifyWindowTest, SignOutButtonSignals) {
    VerifyEmailWindow w(client);
    QSignalSpy out(&w, &VerifyEmailWindow::logged_out);
    click(w.logout_button());
    // No wait is needed: the signal is expected before the click returns.
    EXPECT_EQ(out.count(), 1);
}

}  // namespace
}  // namespace ovrin::ui
