// The texts of a client listing that are not the peer's own data: byte counts
// and the last-seen date, as the status messages and `ovrin status` show them.
#pragma once

#include <cstdint>
#include <string>

namespace ovrin::tandrel::wireguard {

// "0B", "1023B", "1.5KiB", "1.0MiB" ... up to TiB.
std::string human_bytes(uint64_t count);
// "%b %d %Y - %H:%M:%S" in local time with English month names; "never" for 0.
std::string last_seen_text(int64_t unix_time);

}  // namespace ovrin::tandrel::wireguard
