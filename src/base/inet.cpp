// Address text with the system's inet_pton and inet_ntop (POSIX, or Winsock's,
// which need no started network). The calls are the same on both.
#include "base/inet.h"
#include "base/socket_address.h"

namespace ovrin::base {

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::string ipv4_text(std::uint32_t addr) {
    in_addr a{};
    a.s_addr = htonl(addr);
    char buf[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
    return buf;
}

std::uint32_t network_order(std::uint32_t host_order) { return htonl(host_order); }
std::uint32_t host_order(std::uint32_t network_order) { return ntohl(network_order); }

bool is_ipv6_text(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace ovrin::base
