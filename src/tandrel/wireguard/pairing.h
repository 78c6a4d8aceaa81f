// Whether a client's configuration file and the server's peer of that client
// still work together: the device that imported the file keeps connecting only
// while its key pair, tunnel address, preshared key and the server's own key all
// agree with the server .conf. A rebuild of the clients keeps every client that
// passes and makes new keys only for the others.
#pragma once

#include <optional>
#include <string>

#include "tandrel/wireguard/conf.h"

namespace ovrin::tandrel::wireguard {

// Why `client` (a client .conf) cannot connect to the server `server` as its
// peer named `name`; nothing when they agree. The texts are for the log.
std::optional<std::string> desacuerdo(const WGConfig& client, const WGConfig& server, const std::string& name);

}  // namespace ovrin::tandrel::wireguard
