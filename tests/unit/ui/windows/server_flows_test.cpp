// The server workflows without a window: the order of their steps, which
// requests they ignore while their own worker runs, the questions they ask
// and what an answer does, the activity lines, and the link to Ovrin lost or
// back. The server's tunnel and the agent's world outside are stand-ins
// (server_world.h); the account client talks to the development backend.
#include "lib/agent_probe.h"
#include "ui/server_flows.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <thread>

#include "flows_fixture.h"

namespace ovrin::ui {
namespace {

using namespace testing;

QString text(std::string_view key, const shell::i18n::Vars& vars = {}) { return tr_text(key, vars); }

// Runs what was posted to the window thread so far, and what that posted in turn.
void run_posted() {
    bool done = false;
    QMetaObject::invokeMethod(qApp, [&] { QMetaObject::invokeMethod(qApp, [&] { done = true; }, Qt::QueuedConnection); },
                              Qt::QueuedConnection);
    wait_until([&] { return done; });
}

class Flows : public FlowsTest {
protected:
    void close() override { flows.reset(); }

    ServerFlows& make(bool rights = true) {
        flows.reset();  // one set of flows per agent: the old one lets go of the agent's hook
        flows = std::make_unique<ServerFlows>(config, client, wg, agent, rights);
        QObject::connect(flows.get(), &ServerFlows::line, [this](const QString& l) { lines << l; });
        QObject::connect(flows.get(), &ServerFlows::dialog, [this](const FlowDialog& d) { dialogs.push_back(d); });
        return *flows;
    }
    bool wait_line(const QString& line) {
        bool ok = wait_until([&] { return lines.contains(line); });
        if (!ok) ADD_FAILURE() << "never logged: " << line.toStdString() << "\n" << lines.join('\n').toStdString();
        return ok;
    }
    int count(const QString& line) const { return static_cast<int>(lines.count(line)); }
    const FlowDialog* asked(const QString& name) const {
        for (const FlowDialog& d : dialogs)
            if (d.name == name) return &d;
        return nullptr;
    }
    const FlowDialog* wait_asked(const QString& name) {
        const FlowDialog* d = nullptr;
        wait_until([&] { return (d = asked(name)) != nullptr; });
        return d;
    }

    std::unique_ptr<ServerFlows> flows;
    QStringList lines;
    std::vector<FlowDialog> dialogs;
};

// Each operation ignores a new request while its own worker runs: a second
// press does nothing.
TEST_F(Flows, ASecondRequestWhileTheFirstRunsIsIgnored) {
    wg->create_server_config();
    backend().link(agent->device_id());
    struct Case {
        const char* what;
        std::function<void(ServerFlows&)> act;
        std::function<int()> done;  // how often it was done
    } cases[] = {
        {"start", [](ServerFlows& f) { f.start_server(); }, [&] { return wg->count("start"); }},
        {"stop", [](ServerFlows& f) { f.stop_server(); }, [&] { return wg->count("stop"); }},
        {"provisioning", [](ServerFlows& f) { f.run_provisioning(); },
         [&] { return count(text("main.log_requesting")); }},
        {"unlink",
         // The question is asked while nothing runs; both answers come after.
         [&](ServerFlows& f) {
             if (dialogs.empty()) f.ask_unlink();
             ASSERT_EQ(dialogs.size(), 1u);
             FlowDialog d = dialogs[0];
             d.answered(true);
         },
         [&] { return count(text("main.log_unlinked")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerFlows& f = make();
        c.act(f);
        c.act(f);
        ASSERT_TRUE(wait_until([&] { return c.done() >= 1 && !f.busy() && !f.configuring(); }));
        ASSERT_TRUE(workers::wait_all(60000));
        EXPECT_EQ(c.done(), 1);
        flows.reset();
        lines.clear();
        dialogs.clear();
        wg->running = false;
    }
}

TEST_F(Flows, AFailedStartIsAWarningAndEndsTheBusyLook) {
    wg->create_server_config();
    wg->hold_start();
    ServerFlows& f = make();
    f.start_server();
    ASSERT_TRUE(wait_until([&] { return wg->count("start") == 1; }));
    EXPECT_TRUE(f.busy());
    EXPECT_FALSE(f.stopping());
    EXPECT_TRUE(f.facts().starting);
    wg->set_start_error("wg-quick: unit failed");
    wg->release_start();
    const FlowDialog* d = wait_asked("startFailed");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, FlowDialog::Kind::warning);
    EXPECT_EQ(d->title, text("main.cannot_start_title"));
    EXPECT_EQ(d->text, "wg-quick: unit failed");
    EXPECT_TRUE(lines.contains(text("main.log_error", {{"text", "wg-quick: unit failed"}})));
    EXPECT_FALSE(f.busy());
    EXPECT_FALSE(f.facts().starting);
}

// Losing Ovrin while serving is one line, and getting it back one more,
// however many readings fall in between.
TEST_F(Flows, LossAndReturnOfOvrinWhileServingAreOneLineEach) {
    ServerFlows& f = make();
    auto reading = [](bool running, bool linked) {
        DashboardReading r;
        r.installed = r.running = true;
        r.status.running = running;
        r.status.status_connected = r.status.commands_connected = linked;
        return r;
    };
    const QString lost = text("main.log_backend_lost"), back = text("main.log_backend_back");
    // Not yet linked since the start: still connecting, nothing lost.
    f.note_reading(reading(true, false));
    EXPECT_EQ(count(lost), 0);
    for (bool linked : {true, true, false, false, false, true, true}) f.note_reading(reading(true, linked));
    EXPECT_EQ(count(lost), 1);
    EXPECT_EQ(count(back), 1);
    EXPECT_LT(lines.indexOf(lost), lines.indexOf(back));
    // A stop is no loss, nor the start after it.
    f.note_reading(reading(false, false));
    f.note_reading(reading(true, false));
    EXPECT_EQ(count(lost), 1);
}

TEST_F(Flows, ReplacedByAnotherMachineStopsServingAndSaysSo) {
    wg->create_server_config();
    make();
    struct Case {
        const char* other;
        QString line;
    } cases[] = {{"dev-42", text("main.log_replaced", {{"device", "dev-42"}})}, {"", text("main.log_unlinked_elsewhere")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        wg->running = true;
        // The agent notices on one of its own threads.
        std::thread([&] { integration::AgentControllerProbe::replaced(*agent, c.other); }).join();
        ASSERT_TRUE(wait_line(c.line));
        EXPECT_FALSE(wg->running);
    }
    // Nothing is deleted: linking this machine again brings the server back.
    EXPECT_TRUE(wg->server_config_exists());

    // A run without rights leaves the server alone.
    lines.clear();
    make(false);
    wg->running = true;
    std::thread([&] { integration::AgentControllerProbe::replaced(*agent, "dev-43"); }).join();
    run_posted();
    EXPECT_TRUE(wg->running);
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

// The sign-out question is asked once however often the button is pressed,
// and again once it was answered No.
TEST_F(Flows, SignOutIsAskedOnceUntilAnswered) {
    ServerFlows& f = make();
    f.ask_logout();
    f.ask_logout();
    ASSERT_EQ(dialogs.size(), 1u);
    const FlowDialog first = dialogs[0];
    EXPECT_EQ(first.name, "logoutQuestion");
    EXPECT_EQ(first.kind, FlowDialog::Kind::confirm);
    EXPECT_EQ(first.accept, text("main.logout"));
    EXPECT_EQ(first.text, text("main.logout_text_not_linked"));
    EXPECT_TRUE(first.question_sign);  // nothing is left behind: no warning sign
    first.answered(false);
    EXPECT_FALSE(f.signing_out());
    f.ask_logout();
    EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(Flows, SessionTimerRenewsTheTokenAndLogsAFailure) {
    ServerFlows& f = make();
    ASSERT_EQ(f.session_timer()->interval(), 30 * 60 * 1000);
    EXPECT_TRUE(f.session_timer()->isActive());
    backend().control("POST", "/control/revoke-refresh", {{"email", EMAIL}});
    backend().control("POST", "/control/expire-tokens");
    f.session_timer()->setInterval(50);
    ASSERT_TRUE(wait_line(text("main.log_session_refresh_failed")));
    // Ending for good stops it.
    f.stop_for_good();
    EXPECT_FALSE(f.session_timer()->isActive());
}

}  // namespace
}  // namespace ovrin::ui
