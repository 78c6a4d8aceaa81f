/*
 * Holds one process-wide platform value, detected on first use, which ScopedPlatform overwrites
 * and later puts back.
 */
#include "base/platform.h"

#include <mutex>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace ovrin::base {

namespace {
Platform& current() {
    static Platform p = platform_from_system(native_system_name());
    return p;
}
}  // namespace

std::string native_system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.sysname;
#endif
}

// Names must match exactly: "FreeBSD" gives Os::Other with the name kept, as does the empty name
// after a failed uname.
Platform platform_from_system(const std::string& system) {
    if (system == "Windows") return {Os::Windows, system};
    if (system == "Darwin") return {Os::Mac, system};
    if (system == "Linux") return {Os::Linux, system};
    return {Os::Other, system};
}

const Platform& platform() { return current(); }

// Saves the current value first, so nested scopes unwind correctly in reverse order.
ScopedPlatform::ScopedPlatform(const std::string& system) : previous_(current()) {
    current() = platform_from_system(system);
}

ScopedPlatform::~ScopedPlatform() { current() = previous_; }

}  // namespace ovrin::base
