// The router's port-mapping service as a small interface: a UPnP IGD connection
// service (WANIPConnection or WANPPPConnection, backed by miniupnpc here), or a
// PCP or NAT-PMP gateway (port_control.h). Port mapping and the WAN address
// reading talk only to this interface, so a test can hand them a scripted router.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovrin::tandrel::upnp {

// A refusal or failure of one IGD action. The text starts with the UPnP error
// code when the router sent one ("718 ConflictInMappingEntry").
class UpnpError : public std::runtime_error {
public:
    UpnpError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }  // UPnP error code, or a negative miniupnpc failure

private:
    int code_;
};

class IgdService {
public:
    virtual ~IgdService() = default;
    virtual std::string service_type() const = 0;
    virtual std::string control_url() const = 0;
    // How the router is reached: "upnp", "pcp" or "natpmp".
    virtual std::string method() const { return "upnp"; }
    // Seconds after which the mappings made through this object must be
    // renewed (half the shortest lifetime granted); absent when the lease the
    // port file asks for is the router's business.
    virtual std::optional<double> renew_after() const { return std::nullopt; }

    // Each action throws UpnpError when the router refuses it or cannot be reached.
    virtual void add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                                  const std::string& internal_client, const std::string& description,
                                  int lease_seconds) = 0;
    virtual void delete_port_mapping(int external_port, const std::string& protocol) = 0;
    // Answers the mapping's NewInternalClient.
    virtual std::string get_specific_port_mapping_entry(int external_port, const std::string& protocol) = 0;
    // Answers NewExternalIPAddress, possibly empty.
    virtual std::string get_external_ip_address() = 0;
};

using Igd = std::shared_ptr<IgdService>;

struct Discovery {
    int wait_ms = 2000;       // how long to wait for SSDP answers
    std::string interface;    // interface name or local IPv4 address; empty: the system's choice
    std::string root_url;     // a router's root description URL; when set, no SSDP at all
    bool ip_only = false;     // only WANIPConnection services count
};

// Discovers devices (or reads root_url) and answers the first device's
// WANIPConnection service, else (unless `ip_only`) its WANPPPConnection
// service; null when none.
Igd find_igd_service(const Discovery& how);

// miniupnpc's own way to reach the router: discovery, then its choice of the
// valid IGD, then GetExternalIPAddress. Empty when any step fails.
std::optional<std::string> miniupnpc_external_ip(int delay_ms, const std::string& interface);

}  // namespace ovrin::tandrel::upnp
