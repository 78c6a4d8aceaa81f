/*
 * Checks how the Dock icon follows the app's windows, without macOS, by giving follow_windows() an
 * application that only writes down what it is told. The fixture installs the follower on the
 * shared qApp; the tests show and hide windows, then call turn() so that the pending update runs.
 * The list sent holds the calls since it was last cleared.
 */
#include "ui/dock_follower.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QWidget>

#include "qt_app.h"

namespace ovrin::ui {
namespace {

class RecordingApp : public shell::mac_dock::Application {
public:
    explicit RecordingApp(std::vector<std::string>& sent) : sent_(sent) {}
    bool set_policy(long policy) override {
        sent_.push_back(policy == shell::mac_dock::REGULAR ? "regular" : "accessory");
        return true;
    }
    void activate() override { sent_.push_back("activate"); }

private:
    std::vector<std::string>& sent_;
};

// Counts the show events that reach it, so a swallowed event would show.
class Window : public QWidget {
public:
    using QWidget::QWidget;
    int shows = 0;

protected:
    void showEvent(QShowEvent*) override { ++shows; }
};

class DockFollowerQt : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_app();
        follower = follow_windows(*qApp, [this] { ++reopened; }, std::make_unique<RecordingApp>(sent));
        // Installing may already send a policy; that turn is run and its calls forgotten, so each
        // test starts with an empty list.
        turn();
        sent.clear();
    }
    // qApp outlives the test, so a follower left on it could go on writing to a destroyed list.
    void TearDown() override { delete follower; }
    // One turn of the event loop, where the follower's update runs.
    static void turn() { QCoreApplication::processEvents(); }

    std::vector<std::string> sent;
    int reopened = 0;
    QObject* follower = nullptr;
};

// Two windows shown in the same turn must give one policy change and one activation, not a pair
// for each.
TEST_F(DockFollowerQt, OneChangePerTurnWhateverShowsUp) {
    Window main;
    QDialog dialog;
    main.show();
    dialog.show();
    turn();
    EXPECT_EQ(sent, (std::vector<std::string>{"regular", "activate"}));
    EXPECT_EQ(main.shows, 1);

    sent.clear();
    dialog.hide();
    turn();
    EXPECT_TRUE(sent.empty());  // the main window still shows
    main.hide();
    turn();
    EXPECT_EQ(sent, (std::vector<std::string>{"accessory"}));
}

TEST_F(DockFollowerQt, OnlyWindowsAndDialogsKeepTheIcon) {
    for (Qt::WindowType type : {Qt::Tool, Qt::Popup, Qt::ToolTip, Qt::SplashScreen}) {
        SCOPED_TRACE(type);
        Window main;
        QWidget other(nullptr, type);
        main.show();
        other.show();
        turn();
        EXPECT_TRUE(window_visible());
        // The other window is still showing when main hides, so a type that counted would keep the
        // icon.
        main.hide();
        turn();
        EXPECT_FALSE(window_visible());
        EXPECT_EQ(sent.back(), "accessory");
        sent.clear();
    }
}

TEST_F(DockFollowerQt, ActivatedWithEveryWindowHiddenReopens) {
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(reopened, 1);
    Window main;
    main.show();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(reopened, 1);
}

TEST(DockOutsideMacOS, NothingIsInstalled) {
    test::qt_app();
    ASSERT_NE(QGuiApplication::platformName(), "cocoa");
    auto children = qApp->children().size();
    EXPECT_EQ(follow_windows(*qApp, [] {}), nullptr);
    EXPECT_EQ(qApp->children().size(), children);
}

}  // namespace
}  // namespace ovrin::ui
