// The server manager of Debian- and Ubuntu-like Linux systems. The tunnel runs
// through wg-quick, as the systemd unit wg-quick@<interface> enabled at boot
// where systemd is the running init (systemd reads only /etc/wireguard, so the
// data folder's .conf is linked there), and by wg-quick itself elsewhere. Forwarding alone is not enough for clients to reach the home network:
// its devices cannot route the VPN addresses back, so traffic from the VPN
// network is masqueraded behind this machine with iptables.
// Tools are looked up on PATH only; the system folders are under host_path().
#pragma once

#include "shell/wireguard/base.h"

namespace ovrin::wireguard {

inline constexpr const char* WG_ETC = "/etc/wireguard";
inline constexpr const char* SYSCTL_PERSIST = "/etc/sysctl.d/99-ovrin.conf";
inline constexpr const char* SYSCTL_PERSIST_TEXT = "net.ipv4.ip_forward = 1\n";

class LinuxManager : public BaseManager {
public:
    explicit LinuxManager(const shell::Config& config) : BaseManager(config) {}

    std::string platform_name() const override { return "Linux"; }
    std::string install_hint() const override;
    std::string unit() const { return "wg-quick@" + interface_name(); }

    bool is_installed() override;  // wg and wg-quick
    bool is_running() override;    // wg show <interface> succeeds
    std::string get_status() override;
    std::vector<std::string> enable_ip_forwarding() override;
    // PostUp/PostDown with this moment's outgoing interface and VPN network.
    std::vector<std::string> _interface_extras() override;
    LanAccess lan_access_status() override;

    // The interface of the default route, or absent.
    std::optional<std::string> lan_interface();
    // Adds the rule unless it is there (`-C` first); true when it is in place.
    bool _iptables(const std::vector<std::string>& table, const std::vector<std::string>& rule);
    // Makes /etc/wireguard/<interface>.conf a link to the data folder's .conf.
    void _link_into_etc();
    // The default route's interface for the .conf, eth0 when there is none.
    std::string _default_iface();

protected:
    void _start_tunnel() override;
    void _stop_tunnel() override;
};

}  // namespace ovrin::wireguard
