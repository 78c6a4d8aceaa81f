#include "tandrel/wireguard/address_pool.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/inet.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

std::optional<V4> parse_v4(const std::string& text) {
    std::string s = base::trim(text);
    V4 v;
    auto slash = s.find('/');
    std::string host = base::trim(s.substr(0, slash));
    if (slash != std::string::npos) {
        std::string p = base::trim(s.substr(slash + 1));
        if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        v.prefix = base::whole_number<int>(p).value_or(33);
        if (v.prefix > 32) return std::nullopt;
    }
    const auto addr = base::parse_ipv4(host);
    if (!addr) return std::nullopt;
    v.addr = *addr;
    return v;
}

std::string v4_text(uint32_t addr) { return base::ipv4_text(addr); }

namespace {

uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

}  // namespace

std::string network_of(const std::string& address) {
    auto v = parse_v4(address);
    if (!v) throw std::invalid_argument("not an IPv4 network: " + address);
    return v4_text(v->addr & mask_of(v->prefix)) + "/" + std::to_string(v->prefix);
}

V4 next_address(const WGConfig& cfg) {
    std::string address = cfg.get("Address", "");
    std::string first = base::trim(base::split(address, ',')[0]);
    if (first.empty()) throw WireGuardError("El .conf del servidor no tiene 'Address'.");
    if (first.find(':') != std::string::npos)
        throw WireGuardError("Solo se soporta IPv4 en la direccion del servidor.");
    auto server = parse_v4(first);
    if (!server) throw WireGuardError("Direccion del servidor no valida: " + base::repr(first));

    // Sorted once and walked beside the candidates: thousands of peers.
    std::vector<uint32_t> used{server->addr};
    for (const auto& p : cfg.peers) {
        for (const auto& item : base::split(p.get("AllowedIPs", ""), ',')) {
            if (auto a = parse_v4(item)) used.push_back(a->addr);
        }
    }
    std::sort(used.begin(), used.end());
    uint32_t mask = mask_of(server->prefix);
    uint64_t net = server->addr & mask;
    uint64_t last = net | ~mask;
    uint64_t lo = net, hi = last;
    if (server->prefix < 31) {  // network and broadcast addresses are no hosts
        ++lo;
        --hi;
    }
    auto taken = used.begin();
    for (uint64_t a = lo; a <= hi; ++a) {
        while (taken != used.end() && *taken < a) ++taken;
        if (taken == used.end() || *taken != a) return V4{static_cast<uint32_t>(a), server->prefix};
    }
    throw WireGuardError("No quedan direcciones libres en la red del servidor.");
}

}  // namespace ovrin::tandrel::wireguard
