// What the running system says about itself: its release, the machine's
// architecture, and whether this process has the administrator's rights.
#pragma once

#include <string>

namespace ovrin::base {

// "Linux 6.1.0-18-amd64", "Windows 10.0.19045"; empty when the system cannot tell.
std::string system_release();

// The machine's architecture as the system names it ("x86_64", "aarch64"; on
// Windows "AMD64", "ARM64", "x86"); empty when unknown.
std::string machine_architecture();

// Root on POSIX systems, a member of the Administrators group with the rights
// in effect on Windows.
bool has_admin_rights();

}  // namespace ovrin::base
