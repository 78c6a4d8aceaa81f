// The host name from gethostname.
#ifndef _WIN32

#include <unistd.h>

#include <array>

#include "base/host_name.h"

namespace ovrin::base {

std::string host_name() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
    return buf.data();
}

}  // namespace ovrin::base

#endif
