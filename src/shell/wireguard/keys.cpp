/*
 * Makes the server's X25519 keys through the tandrel library, deriving the public key from the
 * private key's text in both functions.
 */
#include "shell/wireguard/keys.h"

#include "tandrel/wireguard/keys.h"

namespace ovrin::wireguard {

std::pair<std::string, std::string> generate_keypair() {
    std::string priv = tandrel::wireguard::x25519_private_key();
    return {priv, tandrel::wireguard::x25519_public_key(priv)};
}

std::string public_from_private(const std::string& private_key) {
    return tandrel::wireguard::x25519_public_key(private_key);
}

}  // namespace ovrin::wireguard
