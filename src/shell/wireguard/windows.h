// The server manager of Windows. The tunnel runs as a tunnel service of
// WireGuard for Windows (wireguard.exe /installtunnelservice), which Windows
// starts at every boot by itself. Clients reach the home network only with all
// three of: forwarding on the tunnel's interface, forwarding on the local
// network's interface, and a Windows NAT of the VPN network. Forwarding is
// switched on per interface and takes effect at once; IPEnableRouter in the
// registry only keeps it on after a restart. The server .conf has no PostUp or
// PostDown lines here.
// Everything is a command line (sc, reg, PowerShell), so this file is plain C++
// and tests drive it on any system with ScopedPlatform and a scripted runner.
#pragma once

#include "shell/wireguard/base.h"

namespace ovrin::wireguard {

inline constexpr const char* NAT_NAME = "Ovrin";

class WindowsManager : public BaseManager {
public:
    explicit WindowsManager(const shell::Config& config) : BaseManager(config) {}

    std::string platform_name() const override { return "Windows"; }
    std::string install_hint() const override;
    // WireGuard for Windows names the service after the .conf file, <interface>.conf.
    std::string tunnel_service() const { return "WireGuardTunnel$" + interface_name(); }

    bool is_installed() override;  // wireguard.exe is found
    bool is_running() override;    // sc query says RUNNING
    std::string get_status() override;
    std::vector<std::string> enable_ip_forwarding() override;
    LanAccess lan_access_status() override;

    // The WireGuard for Windows folders, in the order they are searched.
    static std::vector<std::string> _WG_DIRS();
    // The tool in the first _WG_DIRS folder holding it; empty when none does.
    // PATH is not searched.
    static std::string _find(const std::string& tool);
    static base::RunResult _powershell(const std::string& script);
    // The alias of the interface Windows itself uses for the default route, or absent.
    std::optional<std::string> lan_interface();
    bool _enable_forwarding_on(const std::string& alias);

protected:
    void _start_tunnel() override;
    void _stop_tunnel() override;

private:
    std::string wireguard_exe() const;  // throws wg.not_installed
};

}  // namespace ovrin::wireguard
