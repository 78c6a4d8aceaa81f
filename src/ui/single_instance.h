// One desktop copy per machine. The first copy listens on a local socket; a
// later copy connects, asks it to show its window, and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace ovrin::ui::single_instance {

// A local socket name on Windows; elsewhere a path in /tmp rather than the
// user's temp folder, which differs for root: the elevated copy and the user's
// copy must find each other.
std::string server_name();

// True when a running copy was found and asked to show itself. Needs no Qt application.
bool notify_running(int timeout_ms = 1000, const std::string& name = server_name());

// Listens for later copies and calls `on_show` (on the Qt main thread) for each.
// Absent when listening is impossible; the program then runs without the notices.
std::unique_ptr<QLocalServer> listen(std::function<void()> on_show, const std::string& name = server_name());

}  // namespace ovrin::ui::single_instance
