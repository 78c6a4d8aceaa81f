/*
 * Builds the manager that matches the operating system base::platform() reports. The caller owns
 * the returned object, which gets the given config; a system without a manager ends in the
 * translated error after the switch.
 */
#include "shell/wireguard/manager.h"

#include "base/platform.h"
#include "shell/wireguard/linux.h"
#include "shell/wireguard/macos.h"
#include "shell/wireguard/windows.h"

namespace ovrin::wireguard {

std::unique_ptr<BaseManager> WireGuardManager(const shell::Config& config) {
    switch (base::platform().os) {
        case base::Os::Windows: return std::make_unique<WindowsManager>(config);
        case base::Os::Mac: return std::make_unique<MacManager>(config);
        case base::Os::Linux: return std::make_unique<LinuxManager>(config);
        case base::Os::Other: break;
    }
    throw WireGuardError(text("wg.unsupported_os"));
}

}  // namespace ovrin::wireguard
