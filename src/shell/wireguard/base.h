// The desktop program's WireGuard server. A manager per operating system writes
// the server .conf once (keys, address, port and the platform's PostUp/PostDown
// lines), runs the tunnel as a system service, stops it, and turns on the
// forwarding and NAT that let VPN clients reach the local network.
//
// The .conf it writes is the file the agent's peer backend later fills with
// [Peer] blocks: once a private key is in it, the manager never rewrites it
// unless asked to, because new keys would cut off every client. The manager
// keeps no state between calls; every external tool goes through run_quiet.
// Its errors are WireGuardError, whose message is already translated.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "shell/config.h"
#include "shell/i18n.h"
#include "shell/platform_utils.h"

namespace ovrin::wireguard {

namespace fs = std::filesystem;

// Not the agent's error of the same name: this one's message is for the user, in
// the interface language.
class WireGuardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What is in place for VPN clients to reach the local network. Absent: this
// platform cannot tell, which the window shows as undetermined, not as missing.
struct LanAccess {
    std::optional<bool> tunnel_forwarding;
    std::optional<bool> lan_forwarding;
    std::optional<bool> nat;
    std::optional<std::string> lan_interface;
};

using shell::platform_utils::is_admin;

class BaseManager {
public:
    explicit BaseManager(const shell::Config& config);
    virtual ~BaseManager() = default;
    BaseManager(const BaseManager&) = delete;
    BaseManager& operator=(const BaseManager&) = delete;

    const shell::Config& config() const { return config_; }
    const fs::path& data_dir() const { return data_dir_; }
    const std::string& interface_name() const { return interface_name_; }
    const fs::path& config_path() const { return config_path_; }  // <data folder>/<interface>.conf
    virtual std::string platform_name() const { return "generico"; }
    virtual std::string install_hint() const { return {}; }  // translated; shown when WireGuard is missing

    // Each platform's manager provides these; here they throw std::logic_error.
    virtual bool is_installed();
    // Checks rights, tools and the .conf, returns at once when the tunnel is up,
    // then installs and starts it through the platform.
    void start_server();
    // Checks rights, then stops the tunnel and its start at boot.
    void stop_server();
    virtual bool is_running();
    virtual std::string get_status();
    // Forwarding and NAT; non-fatal problems come back as translated warnings.
    // Throws only for missing administrator rights.
    virtual std::vector<std::string> enable_ip_forwarding();

    // Extra [Interface] lines (PostUp, PostDown) of a newly written .conf.
    virtual std::vector<std::string> _interface_extras();
    // `action_key`: wg.action_start, wg.action_stop or wg.action_forward.
    void require_admin(const std::string& action_key) const;
    bool server_config_exists() const;
    // Creates the data folder; only a folder created now is restricted to administrators.
    void ensure_data_dir() const;
    // Writes the server .conf unless one with a private key exists (or `force`);
    // answers the server's public key. File-system errors reach the caller.
    std::string create_server_config(bool force = false);
    // The public half of the .conf's private key; absent without the file or
    // without a PrivateKey line.
    std::optional<std::string> get_server_public_key() const;
    virtual LanAccess lan_access_status();
    // The VPN network of the server address ("10.8.0.1/24" gives "10.8.0.0/24");
    // a value that is no address comes back unchanged.
    std::string vpn_network() const;

protected:
    // The platform's own steps of a start and a stop.
    virtual void _start_tunnel();
    virtual void _stop_tunnel();
    // Test seam for require_admin.
    virtual bool has_admin_rights() const { return is_admin(); }

    // Runs a tool through run_quiet; one that cannot be started at all comes
    // back as a failed run carrying the reason in `err`.
    static base::RunResult run_tool(base::Command cmd);
    static base::RunResult run_tool(std::vector<std::string> argv);
    // A failed command's standard error, else its standard output, trimmed.
    static std::string command_error(const base::RunResult& result);
    [[noreturn]] static void fail_start(const std::string& error);
    [[noreturn]] static void fail_stop(const std::string& error);

private:
    shell::Config config_;
    fs::path data_dir_;
    std::string interface_name_;
    fs::path config_path_;
};

// The text of an interface key with named variables, as the managers' messages use it.
using shell::i18n::text;

// True for a word that needs no quoting in a shell line (letters, digits and
// _./@+=:,-). wg-quick runs PostUp and PostDown through a shell, so names read
// from the system's tools go into them only when they pass.
bool shell_word(const std::string& word);

// True for a name WireGuard accepts as an interface (at most 15 of
// [A-Za-z0-9_=+.-], not "." or ".."): anything else would also make
// <name>.conf point outside its folder.
bool valid_interface_name(const std::string& name);

}  // namespace ovrin::wireguard
