/*
 * Watches the application for windows appearing or disappearing and for activation, and passes
 * this to a shell::mac_dock::DockFollower. Show and hide events only schedule an update, while a
 * state change is reported at once. Both paths call window_visible at that moment, so the policy
 * gets the current picture rather than a count kept here.
 */
#include "ui/dock_follower.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "base/log.h"

namespace ovrin::ui {

namespace {

class Follower : public QObject {
public:
    Follower(QApplication& app, std::unique_ptr<shell::mac_dock::Application> nsapp, std::function<void()> reopen)
        : QObject(&app), policy_(std::move(nsapp), std::move(reopen)) {
        app.installEventFilter(this);
        QObject::connect(&app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            policy_.on_state(state == Qt::ApplicationActive, window_visible());
        });
        // Windows shown before the filter was installed send it no Show event, so a first look is
        // scheduled here.
        schedule();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && is_window(watched)) schedule();
        return false;  // always passed on
    }

private:
    static bool is_window(QObject* o) {
        if (o->isWindowType()) return true;
        return o->isWidgetType() && static_cast<QWidget*>(o)->isWindow();
    }
    // No timer is posted when policy_.schedule() answers false; a pending one is dropped if this
    // object is destroyed.
    void schedule() {
        // On the next turn of the event loop, when the burst of events is over.
        if (policy_.schedule()) QTimer::singleShot(0, this, [this] { policy_.update(window_visible()); });
    }

    shell::mac_dock::DockFollower policy_;
};

}  // namespace

bool window_visible() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        Qt::WindowType type = w->windowType();
        // Popups, tooltips and tool windows can be top-level widgets too, but their types differ
        // and they do not count.
        if (w->isVisible() && (type == Qt::Window || type == Qt::Dialog)) return true;
    }
    return false;
}

QObject* follow_windows(QApplication& app, std::function<void()> reopen,
                        std::unique_ptr<shell::mac_dock::Application> nsapp) {
    // The application is the parent and deletes the follower, so callers must not.
    return new Follower(app, std::move(nsapp), std::move(reopen));
}

QObject* follow_windows(QApplication& app, std::function<void()> reopen) {
    if (QGuiApplication::platformName() != "cocoa") return nullptr;
    std::string why;
    auto nsapp = shell::mac_dock::shared_application(why);
    if (!nsapp) {
        base::logger("mac_dock")->warn("sin control del icono del Dock: {}", why);
        return nullptr;
    }
    return follow_windows(app, std::move(reopen), std::move(nsapp));
}

}  // namespace ovrin::ui
