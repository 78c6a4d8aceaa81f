// IPv4 addresses of the VPN network: reading "a.b.c.d[/n]", the network an
// address belongs to, and the lowest free client address of a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tandrel/wireguard/conf.h"

namespace ovrin::tandrel::wireguard {

// An IPv4 address in host order with its prefix (32 when none was written).
struct V4 {
    uint32_t addr = 0;
    int prefix = 32;
};

// "a.b.c.d" or "a.b.c.d/n" (n of one or two digits, at most 32), blanks
// around either half allowed; nullopt for anything else.
std::optional<V4> parse_v4(const std::string& text);
std::string v4_text(uint32_t addr);

// The network of an IPv4 address with prefix ("10.8.0.1/24" -> "10.8.0.0/24");
// throws std::invalid_argument for anything else.
std::string network_of(const std::string& address);

// The lowest free host address of the server's network (its first Address),
// with its prefix: neither the server's own nor any peer's AllowedIPs, nor the
// network or broadcast address. Throws WireGuardError when the server has no
// usable IPv4 address or the network is full.
V4 next_address(const WGConfig& cfg);

}  // namespace ovrin::tandrel::wireguard
