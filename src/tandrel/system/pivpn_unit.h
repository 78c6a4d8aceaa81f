// The notify unit's additions on a board whose WireGuard belongs to PiVPN. The
// unit's sandbox fits WireGuard run by us: it hides the home folders and keeps
// root's rights over other users' files. PiVPN keeps its clients in its user's
// home folder, and as root writes there and hands the files to that user; the
// agent writes the hand-over files there too. `ovrin setup` writes a drop-in
// that shows that one home folder and gives back those two rights when the peer
// backend is PiVPN, and takes it away when it is not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::pivpn_unit {

namespace fs = std::filesystem;

inline constexpr const char* UNIT = "ovrin-notify.service";
inline constexpr const char* DROPIN = "pivpn.conf";

// <system root>/etc/systemd/system/ovrin-notify.service.d/pivpn.conf
fs::path dropin_path(const config::Settings& settings);

// The drop-in's text for PiVPN's home folder. A folder that a unit file cannot
// carry as it is (not absolute, "/" itself, a ".." step, blanks, quotes, '%',
// control characters or anything beyond a plain path) throws std::invalid_argument.
std::string dropin_text(const fs::path& home);

// Writes or removes the drop-in as the peer backend asks, and has systemd read
// it again when it changed and systemd runs; lines for the user (none when
// nothing changed). Failures come back as lines, never as errors.
std::vector<std::string> adapt(const config::Settings& settings);

}  // namespace ovrin::tandrel::pivpn_unit
