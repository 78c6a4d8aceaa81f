// Taking this machine out of the account's service: releasing its router
// mappings, removing its clients, relay tunnel and credentials, and (for the
// notify agent told by the backend that the machine no longer serves) turning
// the server's units off. `ovrin unlink`, `ovrin desinstalar` and the notify
// agent share these steps; the texts they print or log are theirs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::wireguard {
class WireGuardBackend;
}

namespace ovrin::tandrel::withdrawal {

using Backend = std::shared_ptr<wireguard::WireGuardBackend>;

inline constexpr const char* EXAMPLE_EMAIL = "you@example.com";

// Releases this machine's router mappings of the port file; lines for the user.
std::vector<std::string> _soltar_puertos_router(const config::Settings& settings);
// Lowers the relay tunnel, removes every client and deletes the credentials, relay
// key and files and estado.json; the number of clients removed. Without a
// backend, this machine's is used.
int _limpiar_local(const config::Settings& settings, Backend backend = nullptr);
// Run by the notify agent when the backend says this machine no longer serves the
// account: release, clean up, turn the units off and end the process with 0.
void retirar_equipo(const config::Settings& settings, Backend backend, bool end_process = true);

}  // namespace ovrin::tandrel::withdrawal
