// uname and the effective user on POSIX systems.
#ifndef _WIN32

#include <sys/utsname.h>
#include <unistd.h>

#include "base/system_info.h"

namespace ovrin::base {

std::string system_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return std::string(u.sysname) + " " + u.release;
}

std::string machine_architecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.machine;
}

bool has_admin_rights() { return ::geteuid() == 0; }

}  // namespace ovrin::base

#endif
