// The WireGuard server of a headless native Linux machine (a VPS, a small board
// without the desktop application): created by `ovrin setup` when the machine has
// none, started at boot through its wg-quick@ unit, and deleted on package removal
// only when this program created it. Machines with PiVPN keep their own server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::servidor_linux {

using config::Settings;

inline constexpr const char* RED = "10.8.0.1/24";  // the server's address and VPN network
inline constexpr const char* WG_ETC = "/etc/wireguard";
// In the data folder: the path of the server .conf this program created, the only
// proof that the file is ours to delete.
inline constexpr const char* NOTA_CREADO = "servidor-wireguard-de-ovrin";

bool es_linux_nativo(const Settings& settings);

// The server .conf, ready for `wg-quick up`.
std::string contenido_servidor(const std::string& private_key, int port, const std::string& address = RED);

// Creates the server .conf when there is none; lines for the user. A file that
// appears meanwhile or a folder that cannot be made throws std::system_error.
std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int port);

// Deletes the server .conf when the marker says this program created it.
bool borrar_servidor_si_es_nuestro(const Settings& settings);

// `wg-quick@<interface>` when the server lives where wg-quick@ looks for it.
std::optional<std::string> unidad_tunel(const Settings& settings);

}  // namespace ovrin::tandrel::servidor_linux
