// Can clients on the Internet reach this network directly? Reads the router's
// WAN address through UPnP, asks echo services which address the Internet sees,
// checks whether that address sits on this very machine, and classifies the site.
//
// Settings read here (all optional), besides those of tandrel/netutil.h and
// tandrel/upnp/upnp.h:
//   network / upnp_wan_timeout  seconds for the WAN address reading (default 3)
//   network / echo_timeout      seconds per echo service (default 3)
#pragma once

#include "tandrel/settings/config.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ovrin::tandrel::websocket {

using ojson = nlohmann::ordered_json;

inline constexpr const char* PUBLIC_IP_ON_HOST = "public_ip_on_host";
inline constexpr const char* ROUTER_WAN_PRIVATE_OR_CGNAT = "router_wan_private_or_cgnat";
inline constexpr const char* PUBLIC_IP_ON_ROUTER = "public_ip_on_router";
inline constexpr const char* WAN_PUBLIC_BUT_DIFF_FROM_EXTERNAL = "wan_public_but_diff_from_external";
inline constexpr const char* NO_UPNP_COULD_NOT_READ_WAN = "no_upnp_could_not_read_wan";
inline constexpr const char* UPNP_OK_BUT_PORT_REFUSED = "upnp_ok_but_port_refused";  // set by the relay coordinator

struct Diagnosis {
    std::optional<std::string> upnp_wan_ip;
    std::optional<std::string> external_ip;
    std::string classification;
    bool host_public_ip = false;
    std::vector<std::string> notes;

    // {"upnp_wan_ip", "external_ip", "classification", "host_public_ip", "notes"}; absent addresses are null.
    ojson to_json() const;
};

// Never fails: what could not be read is said in the notes.
Diagnosis diagnose(const config::Settings& settings);

// The verdict for addresses already read (diagnose's last step).
Diagnosis classify(std::optional<std::string> wan_ip, std::optional<std::string> external_ip, bool host_public_ip);

// The router's WAN address: through the port mapper's router lookup first, then
// through miniupnpc's own discovery waiting `timeout` seconds.
std::optional<std::string> get_upnp_wan_ip(const config::Settings& settings, double timeout = 3.0);

// The address the first echo service that answers with a valid address reports.
std::optional<std::string> get_external_ip(const config::Settings& settings, double timeout = 3.0);

// Private, reserved or carrier-grade NAT IPv4 address; an IPv6 address is never
// counted. Throws std::invalid_argument for a text that is no IP address.
bool is_private_or_cgn(const std::string& ip);

// The address is one of this machine's own; false for an absent address.
bool host_public_ip(const config::Settings& settings, const std::optional<std::string>& external_ip);

}  // namespace ovrin::tandrel::websocket
