/*
 * Turns a byte count and a Unix time into short display text, each built in a local buffer and
 * returned as a string.
 */
#include "tandrel/wireguard/listing_texts.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "base/calendar.h"

namespace ovrin::tandrel::wireguard {

std::string human_bytes(uint64_t count) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(count);
    size_t u = 0;
    // The bound on u ends the scaling at TiB, so larger counts just grow: 2048 TiB prints as
    // 2048.0TiB.
    while (value >= 1024 && u + 1 < std::size(units)) {
        value /= 1024;
        ++u;
    }
    char buf[48];
    if (u == 0) std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(count));
    else std::snprintf(buf, sizeof buf, "%.1f%s", value, units[u]);
    return buf;
}

std::string last_seen_text(int64_t unix_time) {
    if (unix_time == 0) return "never";
    // A table of its own because strftime's %b would follow the locale; tm_mon runs from 0 to 11
    // and indexes it directly.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unix_time);
    std::tm tm = base::local_calendar(t);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s %02d %04d - %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace ovrin::tandrel::wireguard
