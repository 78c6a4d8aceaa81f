// The main window in the tray of a real tray host: its icon and menu, closing
// to the tray with the one-time notice, coming back, and quitting from there.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>

#include "desktop_env.h"
#include "i18n.h"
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
    EXPECT_EQ(tray->toolTip(), tr_text("app.name"));
    // No uninstall entry outside the packaged macOS app.
    EXPECT_EQ(entries(tray), QStringList({tr_text("main.tray_open"), "-", tr_text("main.tray_quit")}));

    shell::i18n::set_language("es", false);
    w->retranslate(false);
    EXPECT_EQ(entries(tray), QStringList({tr_text("main.tray_open"), "-", tr_text("main.tray_quit")}));
    EXPECT_NE(tr_text("main.tray_quit"), "Quit");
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
