// The uninstall mode (--desinstalar): removes everything the program left on
// this machine and unlinks it from the account. It never fails.
#pragma once

#include "config.h"

namespace ovrin::shell::desinstalar {

// Exit code, always 0.
int desinstalar(const Config& config);

}  // namespace ovrin::shell::desinstalar
