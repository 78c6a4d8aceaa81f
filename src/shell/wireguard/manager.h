// The server manager of the running system, as the desktop windows and the
// uninstall mode reach the WireGuard server.
#pragma once

#include <memory>

#include "shell/wireguard/base.h"

namespace ovrin::wireguard {

// The manager of this operating system. Throws WireGuardError (wg.unsupported_os)
// on a system without one.
std::unique_ptr<BaseManager> WireGuardManager(const shell::Config& config);

}  // namespace ovrin::wireguard
