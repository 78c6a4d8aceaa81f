#include "wireguard/manager.h"

#include "base/platform.h"
#include "wireguard/linux.h"

namespace ovrin::wireguard {

std::unique_ptr<BaseManager> WireGuardManager(const shell::Config& config) {
    // Windows and macOS have no manager in this build yet: they are refused like
    // any other system rather than given one that cannot work.
    if (base::is_linux()) return std::make_unique<LinuxManager>(config);
    throw WireGuardError(text("wg.unsupported_os"));
}

}  // namespace ovrin::wireguard
