// The Dock follower of the desktop program (the Qt side of mac_dock): watches
// the application's windows and state and lets shell::mac_dock decide the Dock
// icon. Only a real macOS desktop (the cocoa platform) is followed.
#pragma once

#include <functional>
#include <memory>

#include "shell/mac_dock.h"

class QApplication;
class QObject;

namespace ovrin::ui {

// Installs the follower on `app`, which owns it; `reopen` shows the window when
// the program is opened again with none visible. Absent (and nothing installed)
// on any other platform, or when NSApplication cannot be reached.
QObject* follow_windows(QApplication& app, std::function<void()> reopen);

// The same with the application handle given, on whatever platform (tests).
QObject* follow_windows(QApplication& app, std::function<void()> reopen,
                        std::unique_ptr<shell::mac_dock::Application> nsapp);

// A top-level widget of type Window or Dialog is visible; tool windows, popups
// and the like do not count as open windows.
bool window_visible();

}  // namespace ovrin::ui
