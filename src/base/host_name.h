// This machine's host name, as the system reports it.
#pragma once

#include <string>

namespace ovrin::base {

// Empty when the system cannot tell.
std::string host_name();

}  // namespace ovrin::base
