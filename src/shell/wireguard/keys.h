// The server's key pair for the desktop server managers. Computed in-process,
// never through the `wg` tool, so the server can be configured before WireGuard
// is installed.
#pragma once

#include <string>
#include <utility>

namespace ovrin::wireguard {

// (private key, public key), both the 44-character base64 text WireGuard uses.
std::pair<std::string, std::string> generate_keypair();
// Throws std::invalid_argument when the text is not 32 bytes of base64.
std::string public_from_private(const std::string& private_key);

}  // namespace ovrin::wireguard
