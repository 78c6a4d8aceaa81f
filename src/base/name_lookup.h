// Host name lookups through the system's resolver (getaddrinfo), for the
// modules that connect without Asio's resolver or turn a name into an address.
// The call blocks; callers that need a deadline run it on a thread of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::base {

enum class Family { any, ipv4 };

struct NameLookup {
    int status = 0;     // 0, or the resolver's error code
    std::string error;  // the resolver's text for `status`
    // Each IPv4 or IPv6 address found, as the socket address bytes (with the port).
    std::vector<std::string> addresses;
};

// `port` is numeric, or empty for none. With `configured_only` only the
// families this machine has an address of are asked for.
NameLookup look_up_name(const std::string& host, const std::string& port, Family family, bool configured_only = false);

// The IPv4 address, in host order, of socket address bytes; nullopt for IPv6.
std::optional<std::uint32_t> ipv4_of(const std::string& address);

}  // namespace ovrin::base
