#include "tandrel/websocket/check_router_public_ip.h"

#include "base/inet.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"
#include "tandrel/upnp/igd.h"
#include "tandrel/upnp/upnp.h"

#include <cstdint>
#include <stdexcept>

namespace ovrin::tandrel::websocket {

namespace {

const base::Logger& lg() {
    static const auto l = base::logger("tandrel.websocket.check_router_public_ip");
    return l;
}

// The default serves twice: for a missing key and for a value that is not a number.
double seconds(const config::Settings& s, const char* key, double dflt) {
    ojson v = s.get({"network", key}, dflt);
    return v.is_number() ? v.get<double>() : dflt;
}

// Trimming lets an answer that ends in a newline pass, while an error page or other text gives
// nullopt.
std::optional<std::string> valid_ip(const std::string& text) {
    std::string t = base::trim(text);
    if (netutil::is_ip_address(t)) return t;
    return std::nullopt;
}

// `net` must have its host bits at zero: is_private_or_cgn compares it for equality with the
// masked address.
struct Range {
    uint32_t net;
    int bits;
};

constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Addresses a router's WAN side can hold without being reachable from the Internet.
constexpr Range PRIVATE_RANGES[] = {
    {ip4(0, 0, 0, 0), 8},       {ip4(10, 0, 0, 0), 8},     {ip4(127, 0, 0, 0), 8},
    {ip4(169, 254, 0, 0), 16},  {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 29},
    {ip4(192, 0, 0, 170), 31},  {ip4(192, 0, 2, 0), 24},   {ip4(192, 168, 0, 0), 16},
    {ip4(198, 18, 0, 0), 15},   {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
    {ip4(240, 0, 0, 0), 4},     {ip4(255, 255, 255, 255), 32},
    {ip4(100, 64, 0, 0), 10},  // carrier-grade NAT
};

}  // namespace

// Unknown addresses are written as null, so both keys are present in every diagnosis.
ojson Diagnosis::to_json() const {
    ojson j = ojson::object();
    j["upnp_wan_ip"] = upnp_wan_ip ? ojson(*upnp_wan_ip) : ojson(nullptr);
    j["external_ip"] = external_ip ? ojson(*external_ip) : ojson(nullptr);
    j["classification"] = classification;
    j["host_public_ip"] = host_public_ip;
    j["notes"] = notes;
    return j;
}

bool is_private_or_cgn(const std::string& ip) {
    if (const auto v4 = base::parse_ipv4(ip)) {
        const uint32_t a = *v4;
        for (const Range& r : PRIVATE_RANGES) {
            const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
            if ((a & mask) == r.net) return true;
        }
        return false;
    }
    if (base::is_ipv6_text(ip)) return false;
    throw std::invalid_argument(base::repr(ip) + " does not appear to be an IPv4 or IPv6 address");
}

bool host_public_ip(const config::Settings& settings, const std::optional<std::string>& external_ip) {
    if (!external_ip) return false;
    return netutil::local_addresses(settings).count(*external_ip) > 0;
}

std::optional<std::string> get_upnp_wan_ip(const config::Settings& settings, double timeout) {
    // The port mapper's own router first, so that a router through which the
    // port is open is never reported as lacking UPnP.
    try {
        if (upnp::Igd igd = upnp::find_igd(settings)) {
            // An answer that is not an address does not end the search; the miniupnpc lookup below
            // is tried next, as it is after an exception.
            if (auto ip = valid_ip(igd->get_external_ip_address())) return ip;
        }
    } catch (const std::exception& e) {
        lg()->debug("WAN address through the port mapper failed: {}", e.what());
    }
    try {
        const ojson iface = settings.get({"upnp", "interface"});
        // `timeout` is in seconds and becomes milliseconds here, 3.0 giving 3000. It applies to
        // this lookup only; the port mapper's search above takes its waits from the settings.
        if (auto ip = upnp::miniupnpc_external_ip(static_cast<int>(timeout * 1000),
                                                  iface.is_string() ? iface.get<std::string>() : ""))
            return valid_ip(*ip);
    } catch (const std::exception& e) {
        lg()->debug("WAN address through miniupnpc failed: {}", e.what());
    }
    return std::nullopt;
}

std::optional<std::string> get_external_ip(const config::Settings& settings, double timeout) {
    for (const auto& url : netutil::diagnosis_ip_services(settings)) {
        // The timeout is passed for each request, not for the whole list, so several silent
        // services add up.
        auto answer = netutil::http_get(url, timeout, tls::lookup_policy(settings));
        // No answer or a status outside 200-299 moves on to the next service; the first body
        // holding a valid address wins.
        if (!answer || answer->status < 200 || answer->status >= 300) continue;
        if (auto ip = valid_ip(answer->body)) return ip;
    }
    return std::nullopt;
}

Diagnosis classify(std::optional<std::string> wan_ip, std::optional<std::string> external_ip, bool on_host) {
    Diagnosis d;
    d.upnp_wan_ip = std::move(wan_ip);
    d.external_ip = std::move(external_ip);
    d.host_public_ip = on_host;
    // Tested first, because a public address on this machine settles the matter whatever the
    // router reported, even if it reported nothing.
    if (on_host) {
        d.classification = PUBLIC_IP_ON_HOST;
        d.notes.push_back(
            "The public IP is on this machine: there is no NAT in between, so no port forwarding or relay is "
            "needed.");
        return d;
    }
    if (d.upnp_wan_ip) {
        // Comes before the comparison with the external address, so a WAN address in a private
        // range is never classed as public. The call throws on text that is not an address;
        // get_upnp_wan_ip returns only values that passed valid_ip.
        if (is_private_or_cgn(*d.upnp_wan_ip)) {
            d.classification = ROUTER_WAN_PRIVATE_OR_CGNAT;
            d.notes.push_back("The router WAN is private/CGNAT (or behind another NAT). The router has no direct "
                              "public IP.");
        } else if (d.external_ip && *d.external_ip == *d.upnp_wan_ip) {
            d.classification = PUBLIC_IP_ON_ROUTER;
            d.notes.push_back("The router WAN is public and matches the IP seen from the Internet.");
        } else {
            d.classification = WAN_PUBLIC_BUT_DIFF_FROM_EXTERNAL;
            d.notes.push_back("The router WAN is public but differs from the observed external IP. It may be "
                              "upstream NAT/proxy/ISP, multi-WAN or IPv6/DS-Lite.");
        }
        return d;
    }
    // Reached only without a WAN address. The external address then changes the second note, not
    // the classification.
    d.classification = NO_UPNP_COULD_NOT_READ_WAN;
    d.notes.push_back("Could not read the WAN IP via UPnP (router without UPnP, UPnP disabled, or miniupnpc not "
                      "installed).");
    if (d.external_ip)
        d.notes.push_back("Observed external IP: " + *d.external_ip +
                          ". Without UPnP it cannot be confirmed whether it is on the router or in the ISP "
                          "network.");
    else
        d.notes.push_back("The external IP could not be obtained from a public service either.");
    return d;
}

Diagnosis diagnose(const config::Settings& settings) {
    auto wan = get_upnp_wan_ip(settings, seconds(settings, "upnp_wan_timeout", 3.0));
    auto external = get_external_ip(settings, seconds(settings, "echo_timeout", 3.0));
    bool on_host = false;
    // If the machine's addresses cannot be listed, on_host stays false and the diagnosis goes on
    // with the router's answer.
    try {
        on_host = host_public_ip(settings, external);
    } catch (const std::exception& e) {
        lg()->debug("could not list this machine's addresses: {}", e.what());
    }
    return classify(std::move(wan), std::move(external), on_host);
}

}  // namespace ovrin::tandrel::websocket
