// Calendar fields with the reentrant functions: POSIX's *_r, or the Windows C
// runtime's *_s (the same job, arguments the other way round).
#include "base/calendar.h"

namespace ovrin::base {

std::tm local_calendar(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::tm utc_calendar(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace ovrin::base
