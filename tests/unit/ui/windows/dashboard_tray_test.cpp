// The main window in the tray of a real tray host: its icon and menu, closing
// to the tray with the one-time notice, coming back, and quitting from there.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <set>

#include "desktop_env.h"
#include "shell/i18n.h"
#include "lib/dashboard_parts.h"
#include "ui/main_window.h"
#include "ui/text.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::DashboardParts;

// Qt's own balloon, shown when no notification service takes the message.
int balloons_shown() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += w->isVisible() && QString(w->metaObject()->className()) == "QBalloonTip";
    return n;
}

void hide_balloons() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (QString(w->metaObject()->className()) == "QBalloonTip") w->hide();
}

class DashboardTray : public ::testing::Test {
protected:
    void SetUp() override { shell::i18n::set_language("en", false); }
    void TearDown() override { hide_balloons(); }

    std::unique_ptr<MainWindow> shown_window() {
        auto w = parts.window();
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get(), 60000));
        return w;
    }
    static QStringList entries(QSystemTrayIcon* tray) {
        QStringList out;
        for (QAction* a : tray->contextMenu()->actions()) out << (a->isSeparator() ? "-" : a->text());
        return out;
    }

    DashboardParts parts;
};

TEST_F(DashboardTray, IconShowsAtOnceWithItsMenuInTheCurrentLanguage) {
    auto w = parts.window();
    QSystemTrayIcon* tray = w->tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_FALSE(tray->icon().isNull());
    // The state line first (the hero's title), then the server's actions; no
    // uninstall entry outside the packaged macOS app.
    auto expected = [&] {
        return QStringList({w->ui().hero_title->text(), tr_text("main.tray_start"), tr_text("main.tray_stop"), "-",
                            tr_text("main.tray_open"), "-", tr_text("main.tray_quit")});
    };
    EXPECT_EQ(entries(tray), expected());
    EXPECT_FALSE(w->ui().tray_state->isEnabled());

    shell::i18n::set_language("es", false);
    w->retranslate(false);
    EXPECT_EQ(entries(tray), expected());
    EXPECT_NE(tr_text("main.tray_quit"), "Quit");
}

// The icon, tooltip and menu follow the server: running, stopped, offline
// (serving while Ovrin is out of reach) and needs attention.
TEST_F(DashboardTray, IconTooltipAndMenuFollowTheServer) {
    auto w = parts.window();
    QSystemTrayIcon* tray = w->tray();
    ASSERT_NE(tray, nullptr);
    DashboardReading running;
    running.installed = running.running = running.config_exists = true;
    running.status.running = running.status.status_connected = running.status.commands_connected = true;
    DashboardReading stopped = running;
    stopped.running = false;
    stopped.status = {};
    DashboardReading offline = running;
    offline.status.commands_connected = false;
    DashboardReading missing;
    struct Case {
        const char* what;
        DashboardReading reading;
        const char* line;
        bool start, stop;
    } cases[] = {
        {"running", running, "main.state_running", false, true},
        {"stopped", stopped, "main.state_stopped", true, false},
        {"offline", offline, "main.state_waiting", false, true},
        {"needs attention", missing, "main.state_missing", false, false},
    };
    std::set<size_t> icons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(parts.paint(*w, c.reading));
        EXPECT_EQ(w->ui().tray_state->text(), tr_text(c.line));
        EXPECT_EQ(tray->toolTip(), tr_text("app.name") + "\n" + tr_text(c.line));
        EXPECT_EQ(w->ui().tray_start->isEnabled(), c.start);
        EXPECT_EQ(w->ui().tray_stop->isEnabled(), c.stop);
        QImage picture = tray->icon().pixmap(32, 32).toImage();
        icons.insert(qHash(QByteArray(reinterpret_cast<const char*>(picture.constBits()), picture.sizeInBytes())));
    }
    EXPECT_EQ(icons.size(), 4u) << "each state has an icon of its own";
}

TEST_F(DashboardTray, ClosingHidesInTheTrayAndTellsSoTheFirstTimeOnly) {
    auto w = shown_window();
    EXPECT_FALSE(w->close());  // refused: the window only hides
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->tray_notice_shown());
    EXPECT_TRUE(wait_until([] { return balloons_shown() == 1; }));
    EXPECT_TRUE(w->tray()->isVisible());
    EXPECT_TRUE(w->status_timer()->isActive());  // hidden, it goes on refreshing

    hide_balloons();
    w->show_from_tray();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(w->isVisible());
    QTest::qWait(300);
    EXPECT_EQ(balloons_shown(), 0);
}

TEST_F(DashboardTray, ClickOnTheIconOrItsOpenEntryBringsTheWindowBack) {
    auto w = shown_window();
    QSystemTrayIcon* tray = w->tray();
    w->close();
    emit tray->activated(QSystemTrayIcon::Context);  // the menu, not the window
    EXPECT_FALSE(w->isVisible());
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w->isVisible());

    w->close();
    w->showMinimized();
    w->hide();
    w->ui().tray_open->trigger();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized());
}

TEST_F(DashboardTray, QuitFromTheTrayEndsTheAppButLeavesWireGuardServing) {
    auto w = shown_window();
    QSignalSpy quit(w.get(), &MainWindow::quit_requested);
    w->ui().tray_quit->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(w->tray()->isVisible());
    EXPECT_FALSE(w->status_timer()->isActive());
    EXPECT_EQ(parts.wg->stops, 0);
    // Quitting closes for real: no tray notice.
    EXPECT_TRUE(w->close());
    EXPECT_EQ(balloons_shown(), 0);
}

}  // namespace
}  // namespace ovrin::ui
