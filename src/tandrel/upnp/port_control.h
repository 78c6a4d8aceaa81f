// Port mapping through PCP or NAT-PMP for routers without a UPnP IGD, offered
// behind the same IgdService interface, so a cycle and a release treat it as
// any router.
//
// These protocols map only the asking machine's own address, and a mapping
// lives only as long as the lifetime the gateway granted: the cycle renews it
// at half that lifetime. What was mapped (gateway, ports, the PCP nonce that
// every later request about a mapping must carry again, the lifetime) is kept
// in port_control.json in the data folder (owner-only, replaced whole, under a
// lock), so that another process (`ovrin unlink`) can release it.
//
// Settings read here (all optional):
//   upnp / methods   the ways to reach the router, in order (default [upnp, pcp, natpmp])
//   upnp / gateway   the gateway's IPv4 address (default: the host of upnp / root_url
//                    when set, else the default gateway)
//   upnp / pmp_wait  seconds to wait for a PCP or NAT-PMP answer, retries included (default 2)
#pragma once

#include "tandrel/settings/config.h"
#include "tandrel/upnp/gateway.h"
#include "tandrel/upnp/igd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::tandrel::upnp {

inline constexpr const char* PORT_CONTROL_FILE = "port_control.json";
// Lifetime asked for where the port file asks for a permanent mapping, which
// these protocols do not have.
inline constexpr unsigned PERMANENT_LIFETIME = 7200;

class PortControlService final : public IgdService {
public:
    PortControlService(std::unique_ptr<Gateway> gateway, std::filesystem::path records);

    std::string service_type() const override;  // "PCP", "NAT-PMP"
    std::string control_url() const override;   // "pcp://192.168.1.1:5351"
    std::string method() const override;        // "pcp", "natpmp"
    std::optional<double> renew_after() const override;

    // Only this machine's own address can be the client. A refusal is a
    // std::runtime_error, not an UpnpError: none of the UPnP retries helps.
    void add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                          const std::string& internal_client, const std::string& description,
                          int lease_seconds) override;
    // UpnpError 714 when we hold no mapping of that port.
    void delete_port_mapping(int external_port, const std::string& protocol) override;
    std::string get_specific_port_mapping_entry(int external_port, const std::string& protocol) override;
    std::string get_external_ip_address() override;

private:
    std::unique_ptr<Gateway> gateway_;
    std::filesystem::path records_;
    std::optional<unsigned> shortest_;  // lifetime granted in this object's life
    std::string external_ip_;
};

// The configured ways to reach the router, in order ("upnp", "pcp", "natpmp").
std::vector<std::string> methods(const config::Settings& settings);

// The gateway that answers PCP (or NAT-PMP for `Method::NatPmp`), or null with
// the reason in `why`.
Igd find_port_control(const config::Settings& settings, Method method, std::string* why = nullptr);

}  // namespace ovrin::tandrel::upnp
