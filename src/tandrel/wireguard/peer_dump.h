// The client listing read from `wg show <if> dump`: one record per peer with
// its remote and tunnel address, traffic and last handshake, and the
// handshakes remembered in clients.json for when the tunnel restarts or stops.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

// A live handshake at most this many seconds old counts as connected.
inline constexpr int64_t ONLINE_WINDOW = 300;

// The client-state records for a `wg show <if> dump` text, in dump order.
// `names` maps public keys to peer names; `registry` is updated with any later
// handshake (and `changed` set); `now` is UNIX seconds.
ojson client_states(const std::string& dump, const std::map<std::string, std::string>& names, ojson& registry,
                    int64_t now, bool& changed);
// Whether a `wg show <if> dump` text has a peer line (any line after the
// first) for this public key: the key up to a tab or the end of the line.
bool dump_has_peer(std::string_view dump, std::string_view public_key);
// The records shown while the tunnel is stopped: the registry, sorted by name.
ojson stopped_client_states(const ojson& registry);

}  // namespace ovrin::tandrel::wireguard
