// One desktop copy per machine. The first copy listens on a local socket; a
// later copy connects, asks it to show its window, and ends. Where the socket
// lives and which users may be on either end: instance_place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/instance_place.h"

class QLocalServer;

namespace ovrin::ui::single_instance {

// True when a running copy was found at one of `names` (tried in order) and
// asked to show itself. A listener of another user is passed by. Needs no Qt application.
bool notify_running(int timeout_ms = 1000,
                    const std::vector<std::string>& names = shell::instance_place::names_to_try());

// Listens for later copies and calls `on_show` (on the Qt main thread) for each
// request of a trusted user. Absent when listening is impossible (also when the
// socket's folder is not this user's own); the program then runs without the notices.
std::unique_ptr<QLocalServer> listen(std::function<void()> on_show,
                                     const std::string& name = shell::instance_place::own_name());

}  // namespace ovrin::ui::single_instance
