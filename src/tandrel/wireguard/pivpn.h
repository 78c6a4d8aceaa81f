// The peer backend for the Orange Pi and Raspberry Pi boards of our own board
// image, where a modified PiVPN owns WireGuard. PiVPN is the source of truth:
// a new client's name and validity are handed over in two small files in the
// board user's home folder (`name`, `days`), `sudo pivpn wg add` creates the
// client and writes <name>.conf into the client folder, `sudo pivpn wg -r -y`
// removes one, and the text of `sudo pivpn wg -c` goes to the backend as it is
// (the backend reads it itself). Run as root (the agents' units), PiVPN is
// called directly: sudo adds nothing for root, and the units' sandbox leaves
// no right to change user.
//
// Adds are serialised inside the process, since the two hand-over files are
// shared by every add. Names are checked before they reach PiVPN.
#pragma once

#include <vector>

#include "base/process.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

class PiVPNBackend : public WireGuardBackend {
public:
    static constexpr const char* NAME_FILE = "name";
    static constexpr const char* DAYS_FILE = "days";

    // `as_root`: call PiVPN without sudo (by default: when this process runs as root).
    explicit PiVPNBackend(config::Settings settings, bool as_root = running_as_root());
    ~PiVPNBackend() override = default;

    std::string name() const override { return "pivpn"; }

    // The record has no public key and no address (PiVPN keeps them); it always
    // carries an expiry date, today when `days` is 0. Options are ignored.
    ClientRecord add_client(const std::string& name, int days = 365, const ojson& options = ojson::object()) override;
    // True; a name PiVPN does not know fails with what PiVPN said.
    bool remove_client(const std::string& name) override;
    fs::path client_conf_path(const std::string& name) const override;
    // The <name>.conf files of the client folder, sorted; empty without the folder.
    std::vector<std::string> list_clients() const override;
    // The text `pivpn wg -c` printed, whatever its exit code.
    ojson connected_clients() override;
    bool is_running() const override;

    static bool running_as_root();

private:
    // The command line of `pivpn <args>`, through sudo unless running as root.
    std::vector<std::string> command(const std::vector<std::string>& args) const;
    // Runs `pivpn <args>` (command()); throws WireGuardError when it cannot run or
    // exits with a code other than 0.
    base::RunResult pivpn(const std::vector<std::string>& args) const;

    config::Settings settings_;
    fs::path configs_dir_;
    fs::path home_;  // the board user's home folder: the parent of the client folder
    bool as_root_;
};

// A client name as PiVPN may be given it: a valid client name of the native
// backend that does not begin with '-', which PiVPN would read as an option.
bool valid_pivpn_name(const std::string& name);

}  // namespace ovrin::tandrel::wireguard
