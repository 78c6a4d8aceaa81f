// The systemd units of a Linux machine that serves the account: the WireGuard
// server's wg-quick@ unit (when this machine's server has one) and the agent's
// ovrin-upnp and ovrin-notify, which start and stop together.
//
// Settings read here besides the usual ones:
//   system / root   folder under which /run/systemd/system is looked for (default
//                   "/"; tests point it at a pretend root)
#pragma once

#include <string>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::server_units {

inline const std::vector<std::string> UNITS = {"ovrin-upnp", "ovrin-notify"};

// The tunnel's unit (when this machine's server has one and its .conf exists)
// followed by UNITS.
std::vector<std::string> _unidades(const config::Settings& settings);
// systemctl on the search path and <root>/run/systemd/system present.
bool systemd_in_charge(const config::Settings& settings);
// systemctl disable --now over the server's units; its answer is not looked at.
void units_off(const config::Settings& settings);

}  // namespace ovrin::tandrel::server_units
