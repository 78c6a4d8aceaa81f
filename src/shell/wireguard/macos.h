// The server manager of macOS. wg-quick from wireguard-tools raises the tunnel
// with wireguard-go as a utunN interface; NAT is done by pf through an anchor of
// our own, which /etc/pf.conf must reference for pf to evaluate it; start at
// boot is a LaunchDaemon running wg-quick up. The installer puts the tools in
// the application bundle (Contents/Helpers, and wg-quick with a bash 5 for it in
// Contents/Resources/wireguard); outside the bundle they come from PATH or the
// package-manager folders.
// Fixed system files (/etc/pf.conf, the LaunchDaemon, wg-quick's name files) are
// reached through host_path(), so tests move them into a temp folder.
#pragma once

#include "shell/wireguard/base.h"

namespace ovrin::wireguard {

inline constexpr const char* PF_ANCHOR = "ovrin";
inline constexpr const char* PFCTL = "/sbin/pfctl";
inline constexpr const char* PF_CONF = "/etc/pf.conf";
inline constexpr const char* PF_BACKUP = "/etc/pf.conf.ovrin.bak";
inline constexpr const char* LAUNCHD = "/Library/LaunchDaemons/net.ovrin.wireguard.plist";
inline constexpr const char* LAUNCHD_LABEL = "net.ovrin.wireguard";
inline constexpr const char* WG_RUN_DIR = "/var/run/wireguard";  // wg-quick's <name>.name files

class MacManager : public BaseManager {
public:
    explicit MacManager(const shell::Config& config) : BaseManager(config) {}

    std::string platform_name() const override { return "macOS"; }
    std::string install_hint() const override;

    bool is_installed() override;  // wg, wg-quick and wireguard-go are all found
    bool is_running() override;    // wg show <name known to wg> succeeds
    std::string get_status() override;
    std::vector<std::string> enable_ip_forwarding() override;
    // PostUp loads the anchor's rules and enables pf; PostDown flushes them.
    std::vector<std::string> _interface_extras() override;

    fs::path pf_rules_path() const { return data_dir() / "pf-nat.conf"; }
    // "nat on <out> from <net> to any -> (<out>)" and a line end.
    std::string pf_rules();

    // Contents/Helpers and Contents/Resources/wireguard of the packaged
    // application; empty outside it.
    std::vector<fs::path> _bundle_dirs() const;
    // The bundle first, then PATH, then the package-manager folders; empty when not found.
    std::string _which(const std::string& tool) const;
    // wg-quick, behind the bundle's bash when there is one: the script asks env
    // for bash, which finds the system's bash 3.2, and wg-quick refuses it.
    std::vector<std::string> _wg_quick() const;
    // The bundle folders and the package-manager folders, joined with ':'.
    std::string _tool_path() const;
    // The interface of the default route, en0 when there is none.
    std::string _default_iface();
    // The utunN name wg-quick recorded for the interface, else the name itself.
    std::string _real_iface() const;
    // The LaunchDaemon that brings the tunnel up at boot, as written to LAUNCHD.
    std::string launchd_plist() const;

    void _write_pf_rules();
    // Reloads /etc/pf.conf (where the anchor is referenced), then the anchor's rules.
    std::vector<std::string> _load_pf();
    // References the anchor from /etc/pf.conf (backed up before the first change), then _load_pf.
    std::vector<std::string> _ensure_pf_anchor();

protected:
    void _start_tunnel() override;
    void _stop_tunnel() override;

private:
    base::RunResult run_wg_quick(const std::string& verb);
};

}  // namespace ovrin::wireguard
