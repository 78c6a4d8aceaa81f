// Calendar fields of a moment, in local time or UTC, safe to call from any
// thread (the C library's own functions share one buffer).
#pragma once

#include <ctime>

namespace ovrin::base {

std::tm local_calendar(std::time_t t);
std::tm utc_calendar(std::time_t t);

}  // namespace ovrin::base
