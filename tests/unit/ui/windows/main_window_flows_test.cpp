// The main window's workflows through the real window: the opening, the
// register and move questions, the buttons and their busy look, unlink,
// sign-out, the dialogs one at a time, a run without rights and start at
// boot. What the flows do without a window is server_flows_test. The
// server's tunnel and the agent's world outside are stand-ins (server_world.h);
// the account client talks to the development backend.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "base/platform.h"
#include "base/process.h"
#include "desktop_env.h"
#include "lib/dashboard_parts.h"
#include "shell/host_paths.h"
#include "shell/platform_utils.h"
#include "flows_fixture.h"
#include "ui/main_window.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::TempDir;
namespace session_store = auth::session_store;

// Expected strings come from the same text tables as the window's, so rewording a text does not
// break these tests.
QString text(std::string_view key, const shell::i18n::Vars& vars = {}) { return tr_text(key, vars); }

// Finds an open message box by object name, which unlike its title does not change with the
// language. A closed box can linger until it is deleted, hence the visibility check. The pointer
// is borrowed and good only while the box lives.
QMessageBox* dialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == name && box->isVisible()) return box;
    return nullptr;
}

// Gives null when the box has not appeared within the default wait, so callers assert on the
// result before using it.
QMessageBox* wait_dialog(const char* name) {
    QMessageBox* box = nullptr;
    wait_until([&] { return (box = dialog(name)) != nullptr; });
    return box;
}

// For buttons with a label of their own. The shortcut mark is dropped before comparing, so
// "&Cancel" matches "Cancel". An unknown label is recorded as a failure but does not end the test.
void press(QMessageBox* box, const QString& label) {
    for (QAbstractButton* b : box->buttons())
        if (b->text().remove('&') == label) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    ADD_FAILURE() << "no button " << label.toStdString();
}
// For standard buttons, whose wording comes from Qt and not from the application's texts.
void press(QMessageBox* box, QMessageBox::StandardButton which) { QTest::mouseClick(box->button(which), Qt::LeftButton); }

// The backend's own view of the account, so the tests check what really arrived there and not what
// the client believes.
ojson account() { return backend().control("GET", "/control/account?email=" + EMAIL); }

class MainWindowFlows : public FlowsTest {
protected:
    // TearDown calls this before waiting for the workers, so the window is gone before the wait
    // begins and can start no more of them.
    void close() override { window.reset(); }

    // With opening false the window comes up without its opening flow; rights stands in for the
    // real check of the user's privileges. A test that opens a second window resets the first one
    // beforehand, because the new one is built before the assignment destroys the old.
    MainWindow& open(bool opening = true, bool rights = true) {
        MainWindowParts parts{wg, agent, opening};
        parts.has_rights = [rights] { return rights; };
        window = std::make_unique<MainWindow>(config, client, std::move(parts));
        window->show();
        return *window;
    }
    // Links this machine at the backend, as an earlier registration left it.
    void linked_here() { backend().link(agent->device_id()); }

    // One entry per line of the log widget. A message that contained a line break would be split
    // in two and could not be found by logged().
    QStringList log() const { return window->ui().log->toPlainText().split('\n', Qt::SkipEmptyParts); }
    // Entries start with a prefix that closes in "] ". Matching the end of the line, bracket
    // included, ignores the prefix but still needs the whole message, so a longer message ending
    // in the same words does not count.
    bool logged(const QString& line) const {
        for (const QString& l : log())
            if (l.endsWith("] " + line)) return true;
        return false;
    }
    // On a timeout the failure carries the whole log, which shows how far the flow got.
    bool wait_logged(const QString& line) {
        bool ok = wait_until([&] { return logged(line); });
        if (!ok) ADD_FAILURE() << "never logged: " << line.toStdString() << "\n" << log().join('\n').toStdString();
        return ok;
    }
    // Opening or reconnecting has ended: no worker of the window runs.
    bool settled() { return wait_until([&] { return !window->flows().busy() && !window->flows().configuring(); }); }

    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowFlows, OpeningWithTheAccountsServerHereStartsTheServerAndTheAgent) {
    // Linked before the window opens, so the opening finds this machine as the account's server
    // and has nothing to ask.
    linked_here();
    open();
    ASSERT_TRUE(wait_logged(text("main.log_server_of", {{"vpn", "Ovrin Demo"}, {"email", EMAIL}})));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(wait_logged(text("main.log_checking_network")));
    // The fake server's key exists by now. The log shows only its first 12 characters, so the
    // expected line is cut the same way.
    std::string key = wg->get_server_public_key().value();
    for (const QString& line :
         {text("main.log_server_generated", {{"key", key.substr(0, 12)}}), text("main.log_started"),
          text("main.lan_ready", {{"iface", "eth0"}}), text("main.log_requesting")})
        EXPECT_TRUE(logged(line)) << line.toStdString();
    EXPECT_TRUE(wg->running);
    // Exactly one start: a second one during the opening would show up in this count.
    EXPECT_EQ(wg->count("start"), 1);
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(agent->serves_here());
    // The network check ended the busy look: the spinner stopped, the dashboard rules again.
    EXPECT_FALSE(window->ui().start_spinner->running());
    EXPECT_TRUE(wait_until([&] { return window->ui().hero_title->text() != text("main.state_connecting"); }));
    for (const char* name : {"registerQuestion", "moveQuestion", "startFailed", "connectFailed"})
        EXPECT_EQ(dialog(name), nullptr) << name;
}

TEST_F(MainWindowFlows, WithoutWireGuardNothingStartsAndTheHintIsLogged) {
    // Set before open(), since the opening flow is what looks for WireGuard.
    wg->installed = false;
    linked_here();
    open();
    ASSERT_TRUE(wait_logged(text("main.log_wg_missing", {{"hint", "apt install wireguard-tools"}})));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(wg->server_config_exists());
    EXPECT_EQ(wg->count("start"), 0);
    EXPECT_TRUE(agent->running());  // the agent serves the account all the same
}

TEST_F(MainWindowFlows, RegisterQuestionForANewAccount) {
    open();
    QMessageBox* box = wait_dialog("registerQuestion");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), text("main.register_title"));
    EXPECT_EQ(box->text(), text("main.register_text", {{"vpn", "Ovrin Demo"}}));
    EXPECT_TRUE(logged(text("main.log_not_started")));
    // The question is asked with the buttons usable again.
    EXPECT_TRUE(window->ui().reconnect->isEnabled());
    EXPECT_FALSE(window->flows().configuring());

    // The tunnel comes up while the question is still unanswered, so answering No has something to
    // undo.
    ASSERT_TRUE(wait_until([&] { return wg->running.load(); }));  // started for the account at opening
    press(box, QMessageBox::No);
    ASSERT_TRUE(wait_logged(text("main.log_register_cancelled")));
    EXPECT_TRUE(account()["device"].is_null());
    EXPECT_FALSE(agent->running());
    // Declined: what was started for the account stops, and the window says
    // this machine is not the server and how to make it one.
    ASSERT_TRUE(wait_logged(text("main.log_stopped")));
    EXPECT_FALSE(wg->running);
    // The spy is in place before the refresh, so the repaint cannot slip past it. The hero is then
    // judged on a painted status and not on what the flow left there.
    QSignalSpy painted(window.get(), &MainWindow::status_painted);
    window->refresh_status();
    ASSERT_TRUE(wait_until([&] { return painted.count() > 0; }));
    EXPECT_EQ(window->ui().hero_title->text(), text("main.state_not_server"));
    EXPECT_EQ(window->ui().hero_sub->text(), text("main.state_not_server_sub"));
    EXPECT_EQ(window->ui().reconnect->text(), text("main.become_server"));
    EXPECT_TRUE(window->ui().reconnect->isEnabled());
    EXPECT_FALSE(window->ui().start->isEnabled());
    EXPECT_FALSE(window->ui().unlink->isEnabled());

    // The same button under its other label: "become server" runs the reconnect flow, which asks
    // the question again.
    QTest::mouseClick(window->ui().reconnect, Qt::LeftButton);
    box = wait_dialog("registerQuestion");
    ASSERT_TRUE(box);
    press(box, QMessageBox::Yes);
    ASSERT_TRUE(wait_logged(text("main.log_registered")));
    ASSERT_TRUE(wait_logged(text("main.log_server_of", {{"vpn", "Ovrin Demo"}, {"email", EMAIL}})));
    // The identity and key recorded at the backend must be those of this machine's agent and
    // tunnel, otherwise clients would be pointed at a server that does not exist.
    EXPECT_EQ(account()["device"]["device_id"], agent->device_id());
    EXPECT_EQ(account()["device"]["server_public_key"], wg->get_server_public_key().value());
    EXPECT_TRUE(agent->running());
    // Serving now: the tunnel is back up and the dashboard rules the hero again.
    EXPECT_TRUE(wait_until([&] { return wg->running.load(); }));
    EXPECT_FALSE(window->flows().not_server());
    EXPECT_EQ(window->ui().reconnect->text(), text("main.reconnect"));
    EXPECT_TRUE(wait_until([&] { return window->ui().hero_title->text() != text("main.state_not_server"); }));
}

TEST_F(MainWindowFlows, MoveQuestionWhenAnotherMachineServes) {
    // Another machine holds the account, and two clients are set up on it; the 2 comes back in the
    // question's informative text.
    backend().control("POST", "/control/link", {{"device_id", "pc-salon-id"}, {"device_name", "pc-salon"}});
    backend().control("POST", "/control/account", {{"email", EMAIL}, {"clients", {"phone", "tablet"}}});
    open();
    QMessageBox* box = wait_dialog("moveQuestion");
    ASSERT_TRUE(box);
    // The date shown is the backend's own, so the expected text is built from a provisioning
    // answer fetched with the same device id.
    std::string last = client->fetch_provisioning(agent->device_id(), 51820)["device"]["last_connection"];
    EXPECT_EQ(box->windowTitle(), text("main.move_title"));
    EXPECT_EQ(box->text(), text("main.move_text", {{"vpn", "Ovrin Demo"}, {"label", "pc-salon"}, {"last", last}}));
    EXPECT_EQ(box->informativeText(), text("main.move_info", {{"clients", 2}}));
    // The machine's name comes from outside the application. As plain text, any markup in it is
    // shown and not interpreted.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);

    press(box, text("common.cancel"));
    ASSERT_TRUE(wait_logged(text("main.log_move_cancelled")));
    EXPECT_EQ(account()["device"]["device_id"], "pc-salon-id");
    EXPECT_TRUE(wait_until([&] { return !wg->running; }));
    EXPECT_TRUE(window->flows().not_server());

    QTest::mouseClick(window->ui().reconnect, Qt::LeftButton);
    box = wait_dialog("moveQuestion");
    ASSERT_TRUE(box);
    press(box, text("main.move_button"));
    ASSERT_TRUE(wait_logged(text("main.log_moved")));
    EXPECT_EQ(account()["device"]["device_id"], agent->device_id());
    // The flag gathers over all events, so the position of the registration does not matter.
    // Events without a "replaced" field count as false.
    bool replaced = false;
    for (const auto& ev : backend().control("GET", "/control/events"))
        replaced |= ev["kind"] == "registered" && ev.value("replaced", false);
    EXPECT_TRUE(replaced);
}

TEST_F(MainWindowFlows, WhileProvisioningRunsTheButtonsThatTouchTheSetupWait) {
    linked_here();
    // Holds back the next provisioning answer, once, so that the configuring state lasts long
    // enough to be looked at. Without the delay it could be over before the first check.
    backend().control("POST", "/control/next", {{"path", "/api/ovrin/provisioning/"}, {"delay", 3}, {"times", 1}});
    // Without WireGuard no tunnel is started, so it is the provisioning alone that keeps the
    // buttons off.
    wg->installed = false;
    open();
    ASSERT_TRUE(wait_until([&] { return window->flows().configuring(); }));
    for (QPushButton* b : {window->ui().reconnect, window->ui().unlink, window->ui().logout}) {
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->cursor().shape(), Qt::ForbiddenCursor);
        EXPECT_EQ(b->toolTip(), text("main.busy_configuring"));
    }
    // The skeleton page stands for "not known yet"; once the answer is in, the empty page says
    // there are no clients.
    EXPECT_EQ(window->ui().clients_stack->currentIndex(), MainWindow::PAGE_SKELETON);
    ASSERT_TRUE(settled());
    for (QPushButton* b : {window->ui().reconnect, window->ui().unlink, window->ui().logout}) {
        EXPECT_TRUE(b->isEnabled());
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(window->ui().unlink->toolTip(), text("main.unlink_tip"));
    EXPECT_EQ(window->ui().clients_stack->currentIndex(), MainWindow::PAGE_EMPTY);
}

// What starting looks like; the order of the start's steps is the flows' own test.
TEST_F(MainWindowFlows, StartShowsItsSpinnerAndAFailureAsADialog) {
    linked_here();
    wg->create_server_config();
    // The fake's start now blocks until release_start(), which freezes the window in its starting
    // look for the checks below.
    wg->hold_start();
    open();
    ASSERT_TRUE(wait_until([&] { return wg->count("start") == 1; }));
    EXPECT_TRUE(window->flows().busy());
    EXPECT_FALSE(window->flows().stopping());
    EXPECT_TRUE(window->ui().start_spinner->running());
    EXPECT_FALSE(window->ui().stop_spinner->running());
    EXPECT_EQ(window->ui().hero_title->text(), text("main.state_connecting"));
    EXPECT_EQ(window->ui().hero_sub->text(), text("main.state_connecting_sub"));
    EXPECT_FALSE(window->ui().start->isEnabled());
    // The error is set while the start is still held, so the start cannot finish successfully
    // first.
    wg->set_start_error("wg-quick: unit failed");
    wg->release_start();
    QMessageBox* box = wait_dialog("startFailed");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), text("main.cannot_start_title"));
    EXPECT_EQ(box->text(), "wg-quick: unit failed");
    EXPECT_TRUE(logged(text("main.log_error", {{"text", "wg-quick: unit failed"}})));
    EXPECT_FALSE(window->ui().start_spinner->running());
    press(box, QMessageBox::Ok);
}

// The network check (router, public address, relay) can take half a minute:
// the server counts as running as soon as its tunnel is up, and Stop works.
TEST_F(MainWindowFlows, TheServerRunsOnceTheTunnelIsUpWhileTheNetworkCheckGoesOn) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    // Atomic because the test reads it without the lock while a worker raises it; the held flag is
    // guarded by the mutex instead.
    std::atomic<int> waiting{0};
    integration::AgentSeams seams = world.seams();
    // Replaces the network probe with one that parks its worker until the test lets go, so the
    // check is certain to be unfinished while the window is examined.
    seams.relay.diagnose = [&] {
        ++waiting;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !held; });
        return ojson{{"classification", "public_ip_on_router"}, {"host_public_ip", false}};
    };
    // The seams are passed in at construction, so the fixture's controller is replaced, and this
    // is done before open() hands it to the window.
    agent = std::make_shared<integration::AgentController>(config, client, seams);
    linked_here();
    open();
    ASSERT_TRUE(wait_logged(text("main.log_started")));
    ASSERT_TRUE(wait_until([&] { return waiting > 0; }));
    // The tunnel's start is over although the probe is still parked: the network check does not
    // count as busy.
    ASSERT_TRUE(wait_until([&] { return !window->flows().busy(); }));
    EXPECT_FALSE(window->ui().start_spinner->running());
    QSignalSpy painted(window.get(), &MainWindow::status_painted);
    window->refresh_status();
    ASSERT_TRUE(wait_until([&] { return painted.count() > 0; }));
    EXPECT_NE(window->ui().hero_title->text(), text("main.state_connecting"));
    EXPECT_TRUE(window->ui().stop->isEnabled());
    EXPECT_GT(waiting.load(), 0);  // the check still runs
    {
        // Changed under the lock, so the worker cannot test the flag, find it still set and then
        // miss the notification.
        std::lock_guard lk(mu);
        held = false;
    }
    cv.notify_all();
    QTest::mouseClick(window->ui().stop, Qt::LeftButton);
    ASSERT_TRUE(wait_logged(text("main.log_stopped")));
    EXPECT_FALSE(wg->running);
    ASSERT_TRUE(settled());
}

TEST_F(MainWindowFlows, StopKeepsTheAgentAndTellsTheBackend) {
    linked_here();
    open();
    ASSERT_TRUE(settled());
    // Settled flows are not enough: Stop becomes usable once the dashboard has seen the tunnel
    // running.
    ASSERT_TRUE(wait_until([&] { return window->ui().stop->isEnabled(); }));
    QTest::mouseClick(window->ui().stop, Qt::LeftButton);
    // Read straight after the click, before the event loop turns again, so these checks see the
    // stopping look itself.
    EXPECT_TRUE(window->flows().stopping());
    EXPECT_TRUE(window->ui().stop_spinner->running());
    EXPECT_EQ(window->ui().hero_title->text(), text("main.state_stopping"));
    EXPECT_FALSE(window->ui().hero_sub->isVisible());
    ASSERT_TRUE(wait_logged(text("main.log_stopped")));
    EXPECT_TRUE(wait_until([&] { return !window->flows().busy(); }));
    EXPECT_FALSE(wg->running);
    EXPECT_TRUE(agent->running());
    // The backend has to hear that this machine stopped serving, although its agent goes on
    // running.
    bool released = false;
    for (const auto& ev : backend().control("GET", "/control/events")) released |= ev["kind"] == "released";
    EXPECT_TRUE(released);
    EXPECT_TRUE(wait_until([&] { return window->ui().start->isEnabled(); }));

    // Brings the tunnel up behind the window's back, without a start flow. The window learns of it
    // from its own status refresh, which turns Stop on again for the failing attempt.
    wg->running = true;
    wg->set_stop_error("still up");
    ASSERT_TRUE(wait_until([&] { return window->ui().stop->isEnabled(); }));
    QTest::mouseClick(window->ui().stop, Qt::LeftButton);
    QMessageBox* box = wait_dialog("stopFailed");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), text("main.cannot_stop_title"));
    // A failed stop ends the busy state even while its dialog is still open.
    EXPECT_FALSE(window->flows().busy());
    press(box, QMessageBox::Ok);
}

TEST_F(MainWindowFlows, UnlinkLeavesTheMachineAndStaysSignedIn) {
    linked_here();
    open();
    ASSERT_TRUE(settled());
    // A peer is added first, so the empty list at the end shows that unlinking removed it.
    world.peers->add_client("phone", 30);
    QTest::mouseClick(window->ui().unlink, Qt::LeftButton);
    QMessageBox* box = wait_dialog("unlinkQuestion");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), text("main.unlink_text"));
    press(box, text("main.unlink"));
    ASSERT_TRUE(wait_logged(text("main.log_unlinked")));
    EXPECT_TRUE(wait_until([&] { return !window->flows().busy(); }));
    EXPECT_FALSE(wg->running);
    EXPECT_FALSE(agent->running());
    EXPECT_FALSE(fs::exists(config.data_dir() / "agent.yaml"));
    EXPECT_TRUE(world.peers->list_clients().empty());
    EXPECT_TRUE(account()["device"].is_null());
    EXPECT_TRUE(window->isVisible());
    // What sets this apart from signing out: the machine is released but the token stays.
    EXPECT_TRUE(client->token());
    EXPECT_TRUE(window->ui().logout->isEnabled());
}

TEST_F(MainWindowFlows, SignOutAsksByWhetherThisMachineServesAndReturnsToSignIn) {
    struct Case {
        const char* what;
        bool serving;
    } cases[] = {{"serving here", true}, {"never served", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Signing out in one round drops the token and the saved session, so every round unlinks,
        // signs in and saves again from the start.
        backend().control("POST", "/control/unlink", {{"email", EMAIL}});
        client->login(EMAIL, PASSWORD);
        // Saved so that its absence after signing out means it was removed.
        session_store::save(config.data_dir(), EMAIL, *client->refresh_token());
        if (c.serving) linked_here();
        agent = std::make_shared<integration::AgentController>(config, client, world.seams());
        // The round that never served also skips the opening flow, so no register question gets in
        // the way of the sign-out one.
        open(c.serving);
        if (c.serving) {
            ASSERT_TRUE(settled() && wait_until([&] { return agent->serves_here(); }));
        }
        QSignalSpy out(window.get(), &MainWindow::logged_out);
        QTest::mouseClick(window->ui().logout, Qt::LeftButton);
        QMessageBox* box = wait_dialog("logoutQuestion");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), text(c.serving ? "main.logout_text" : "main.logout_text_not_linked"));
        press(box, text("main.logout"));
        // Until the window goes, the hero says what is happening, and nothing can be started.
        EXPECT_EQ(window->ui().hero_title->text(), text("main.state_signing_out"));
        EXPECT_EQ(window->ui().hero_sub->text(), text(c.serving ? "main.state_leaving_sub" : "main.state_signing_out_sub"));
        for (QPushButton* b : {window->ui().start, window->ui().stop, window->ui().reconnect, window->ui().unlink})
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        ASSERT_TRUE(wait_until([&] { return out.count() == 1; }));
        EXPECT_FALSE(window->isVisible());
        EXPECT_FALSE(client->token());
        EXPECT_FALSE(session_store::load(config.data_dir()));
        EXPECT_FALSE(agent->running());
        EXPECT_FALSE(fs::exists(config.data_dir() / "agent.lock"));
        EXPECT_EQ(account()["device"].is_null(), true);
        EXPECT_EQ(wg->running.load(), false);
        // The old window has to go before the next round, as open() builds its new window before
        // letting go of the one it replaces.
        window.reset();
    }
}

// Enter or Escape on a question that leaves the machine keeps everything as it is.
TEST_F(MainWindowFlows, UnlinkAndSignOutQuestionsNameTheirActionAndDefaultToCancel) {
    linked_here();
    open();
    ASSERT_TRUE(settled() && wait_until([&] { return agent->serves_here(); }));
    struct Case {
        const char* name;
        QPushButton* button;
        const char* action;
        int key;
    } cases[] = {{"unlinkQuestion", window->ui().unlink, "main.unlink", Qt::Key_Return},
                 {"unlinkQuestion", window->ui().unlink, "main.unlink", Qt::Key_Escape},
                 {"logoutQuestion", window->ui().logout, "main.logout", Qt::Key_Return},
                 {"logoutQuestion", window->ui().logout, "main.logout", Qt::Key_Escape}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.key == Qt::Key_Return ? " Enter" : " Escape"));
        QTest::mouseClick(c.button, Qt::LeftButton);
        QMessageBox* box = wait_dialog(c.name);
        ASSERT_TRUE(box);
        QStringList labels;
        for (QAbstractButton* b : box->buttons()) labels << b->text();
        // Sorted on both sides, so the order in which the box lists its buttons does not matter.
        labels.sort();
        QStringList expected{text(c.action), text("common.cancel")};
        expected.sort();
        EXPECT_EQ(labels, expected);
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), text("common.cancel"));
        // The box may delete itself on closing. The guarded pointer then turns null, where the
        // plain one would dangle.
        QPointer<QMessageBox> held(box);
        QTest::keyClick(box, static_cast<Qt::Key>(c.key));
        ASSERT_TRUE(wait_until([&] { return held.isNull() || !held->isVisible(); }));
        EXPECT_FALSE(window->flows().busy());
        EXPECT_TRUE(agent->serves_here());
        EXPECT_TRUE(client->token());
    }
    // Asked once after all four rounds: had any key press gone through to the action, the link
    // would be gone by now.
    EXPECT_FALSE(account()["device"].is_null());
}

// Two dialogs wanted at once come one after the other, each answerable.
TEST_F(MainWindowFlows, DialogsOpenOneAtATime) {
    open(false);
    // The warning is requested first and the sign-out question right after it, so the second has
    // to wait for the first to be answered.
    window->flows().warn_no_rights();
    QTest::mouseClick(window->ui().logout, Qt::LeftButton);
    QMessageBox* first = wait_dialog("noadminWarning");
    ASSERT_TRUE(first);
    EXPECT_EQ(dialog("logoutQuestion"), nullptr);
    press(first, QMessageBox::Ok);
    QMessageBox* second = wait_dialog("logoutQuestion");
    ASSERT_TRUE(second);
    EXPECT_EQ(dialog("noadminWarning"), nullptr);
    press(second, text("common.cancel"));
    EXPECT_TRUE(wait_until([&] { return dialog("logoutQuestion") == nullptr; }));
}

// A run without rights only looks: nothing on this machine is started and the
// backend never hears a register, move, unlink or leave request from it.
TEST_F(MainWindowFlows, WithoutRightsNothingIsManaged) {
    struct Case {
        const char* what;
        bool linked;
    } cases[] = {{"account without a server", false}, {"this machine is the server", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend().control("POST", "/control/unlink", {{"email", EMAIL}});
        client->login(EMAIL, PASSWORD);
        if (c.linked) linked_here();
        // The backend's record may already hold requests from before this window. With 3 on record
        // here and 5 at the end, the entries at 3 and 4 would be this run's and would be reported.
        size_t before = backend().control("GET", "/control/requests?path=/api/ovrin/").size();
        // The opening flow is asked for but the rights are refused, so it is the missing rights
        // that hold everything back.
        open(true, false);
        QString why = text("main.state_no_rights_sub", {{"hint", shell::platform_utils::elevation_hint()}});
        QString off = text("main.action_off_no_rights");
        ASSERT_TRUE(wait_until([&] { return window->ui().hero_title->text() == text("main.state_no_rights"); }));
        // A few refreshes later the look still holds.
        QSignalSpy painted(window.get(), &MainWindow::status_painted);
        window->refresh_status();
        ASSERT_TRUE(wait_until([&] { return painted.count() > 0; }));
        EXPECT_EQ(window->ui().hero_title->text(), text("main.state_no_rights"));
        EXPECT_EQ(window->ui().hero_sub->text(), why);
        for (QPushButton* b : {window->ui().start, window->ui().stop, window->ui().reconnect, window->ui().unlink}) {
            EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
            EXPECT_EQ(b->toolTip(), off) << b->text().toStdString();
        }
        EXPECT_EQ(dialog("registerQuestion"), nullptr);
        EXPECT_EQ(wg->count("start"), 0);
        EXPECT_FALSE(wg->server_config_exists());
        EXPECT_FALSE(agent->running());
        // Signing out only signs out.
        QSignalSpy out(window.get(), &MainWindow::logged_out);
        QTest::mouseClick(window->ui().logout, Qt::LeftButton);
        QMessageBox* box = wait_dialog("logoutQuestion");
        ASSERT_TRUE(box);
        // The same text in both rounds: even when this machine is the server, signing out without
        // rights leaves the link alone, so the question must not announce otherwise.
        EXPECT_EQ(box->text(), text("main.logout_text_not_linked"));
        press(box, text("main.logout"));
        ASSERT_TRUE(wait_until([&] { return out.count() == 1; }));
        ojson requests = backend().control("GET", "/control/requests?path=/api/ovrin/");
        // No request is acceptable, so each one found becomes a failure of its own with its
        // contents.
        for (size_t i = before; i < requests.size(); ++i) ADD_FAILURE() << requests[i].dump();
        // The link is as it was before the run: none in the first round, still this machine in the
        // second.
        EXPECT_EQ(account()["device"].is_null(), !c.linked);
        window.reset();
    }
}

TEST_F(MainWindowFlows, StartAtBootSwitch) {
    TempDir root;
    // Fixes the platform, so the systemd path is taken whatever system the tests run on.
    base::ScopedPlatform linux("Linux");
    shell::ScopedHostPaths host(root.path(), fs::path("/opt/ovrin/ovrin-server"));
    fs::create_directories(root / "etc/systemd/system");
    // The presence of /run/systemd/system is the usual sign that systemd is the running service
    // manager, so the temporary root needs it as well as the folder for unit files.
    fs::create_directories(root / "run/systemd/system");
    // systemd as far as enabling goes; an enable can be refused.
    std::atomic<bool> enabled{false}, refuse{true};
    base::ScriptedRunner run;
    // Every systemctl call lands here, and argv[1] is its verb. Only enable and disable change the
    // state, so the later is-enabled answers agree with what was done before.
    run.on({"systemctl"}, [&](const base::Command& c) {
        const std::string verb = c.argv.size() > 1 ? c.argv[1] : "";
        if (verb == "enable" && refuse) return base::RunResult{1, "", "Failed to enable unit: Access denied\n", false};
        if (verb == "enable") enabled = true;
        if (verb == "disable") enabled = false;
        // Like the real command, is-enabled reports through its exit code: 1 while the unit is
        // disabled, 0 once it is enabled. The other verbs succeed.
        return base::RunResult{verb == "is-enabled" && !enabled ? 1 : 0, "", "", false};
    });
    // Opened after the platform, the host root and the runner are replaced, so the switch takes
    // its first state from them and not from the real machine.
    open(false);
    widgets::Switch* sw = window->ui().autostart;
    EXPECT_TRUE(sw->isEnabled());
    EXPECT_FALSE(sw->isChecked());

    // Refused by the service manager: the error, and the switch back off.
    QTest::mouseClick(sw, Qt::LeftButton);
    // The error text is the command's stderr without its trailing line break.
    ASSERT_TRUE(wait_logged(text("main.autostart_error", {{"error", "Failed to enable unit: Access denied"}})));
    // Both conditions are needed: the switch has to have its final position and be usable again
    // for the next click.
    EXPECT_TRUE(wait_until([&] { return sw->isEnabled() && !sw->isChecked(); }));

    refuse = false;
    QTest::mouseClick(sw, Qt::LeftButton);
    ASSERT_TRUE(wait_logged(text("main.autostart_on")));
    EXPECT_TRUE(wait_until([&] { return sw->isEnabled() && sw->isChecked(); }));
    EXPECT_TRUE(fs::exists(root / "etc/systemd/system/ovrin-agent.service"));

    QTest::mouseClick(sw, Qt::LeftButton);
    ASSERT_TRUE(wait_logged(text("main.autostart_off")));
    EXPECT_TRUE(wait_until([&] { return sw->isEnabled() && !sw->isChecked(); }));
    // Turning the switch off removes the unit file as well as disabling it.
    EXPECT_FALSE(fs::exists(root / "etc/systemd/system/ovrin-agent.service"));

    {
        // Overrides the outer platform until the block ends. The second window is declared after
        // it and so is destroyed first, still under the same platform.
        base::ScopedPlatform bsd("FreeBSD");
        MainWindow other(config, client, MainWindowParts{wg, agent, false});
        EXPECT_FALSE(other.ui().autostart->isEnabled());
        EXPECT_FALSE(other.ui().autostart->isChecked());
    }
}

}  // namespace
}  // namespace ovrin::ui
