// Internet addresses as text: the system's own reading and writing of IPv4 and
// IPv6 literals, so every module accepts exactly what the system does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ovrin::base {

// A dotted IPv4 address ("192.168.1.10") as a number in host order; nullopt
// for anything else.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);

// The dotted text of an IPv4 address given in host order.
std::string ipv4_text(std::uint32_t addr);

// Whether the text is an IPv6 address literal ("fd00::1"), without brackets or zone.
bool is_ipv6_text(const std::string& text);

// An IPv4 address between host order and the network order socket addresses hold.
std::uint32_t network_order(std::uint32_t host_order);
std::uint32_t host_order(std::uint32_t network_order);

inline bool is_ip_text(const std::string& text) { return parse_ipv4(text) || is_ipv6_text(text); }

}  // namespace ovrin::base
