/*
 * Compares a client's parsed configuration with the server's and returns the reason for the first
 * disagreement found. Each side's public key is derived from its private key, then matched against
 * what the other side has written down.
 */
#include "tandrel/wireguard/pairing.h"

#include <algorithm>

#include "base/text.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::wireguard {

namespace {

// The address part of "10.8.0.2/24" (or of a bare address).
std::string host_part(const std::string& item) {
    std::string t = base::trim(item);
    return t.substr(0, t.find('/'));
}

// An absent key and one that cannot be decoded both give nothing, so callers handle a single case.
std::optional<std::string> public_of(const std::optional<std::string>& private_key) {
    if (!private_key) return std::nullopt;
    try {
        return x25519_public_key(base::trim(*private_key));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> desacuerdo(const WGConfig& client, const WGConfig& server, const std::string& name) {
    const Peer* peer = server.find_peer(name);
    if (!peer) return "the server has no peer for it";
    auto own = public_of(client.get("PrivateKey"));
    if (!own) return "its file has no valid private key";
    if (own != peer->get("PublicKey")) return "its key is not the one the server knows";

    // The tunnel address the device uses must be the one the server routes to it.
    std::string address = host_part(base::split(client.get("Address", ""), ',')[0]);
    auto routed = base::split(peer->get("AllowedIPs", ""), ',');
    bool routes_it = std::any_of(routed.begin(), routed.end(),
                                 [&](const std::string& item) { return base::trim(item) == address + "/32"; });
    if (address.empty() || !routes_it) return "its address is not the one the server routes to it";

    if (client.peers.size() != 1) return "its file does not name exactly one server";
    const Peer& to_server = client.peers.front();
    // Two absent keys compare equal, so a pair without a preshared key passes.
    if (to_server.get("PresharedKey") != peer->get("PresharedKey")) return "its preshared key differs from the server's";
    auto server_key = public_of(server.get("PrivateKey"));
    // Without the first test, an underivable server key would equal a missing PublicKey and pass.
    if (!server_key || to_server.get("PublicKey") != server_key) return "it names another server key";
    return std::nullopt;
}

}  // namespace ovrin::tandrel::wireguard
