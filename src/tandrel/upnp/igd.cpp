#include "tandrel/upnp/igd.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/inet.h"
#include "base/log.h"
#include "base/sockets.h"

namespace ovrin::tandrel::upnp {

namespace {

base::Logger& lg() {
    static base::Logger l = base::logger("tandrel.upnp.upnp");
    return l;
}

// Where an SSDP search goes.
constexpr const char* SSDP_GROUP = "239.255.255.250";
constexpr int SSDP_PORT = 1900;

std::string error_text(int code) {
    const char* s = strupnperror(code);
    if (code > 0) return s ? std::to_string(code) + " " + s : "UPnP error " + std::to_string(code);
    return s ? std::string(s) : "UPnP failure " + std::to_string(code);
}

void check(int rc) {
    if (rc != UPNPCOMMAND_SUCCESS) throw UpnpError(rc, error_text(rc));
}

class MiniupnpcService final : public IgdService {
public:
    MiniupnpcService(std::string control_url, std::string service_type)
        : control_url_(std::move(control_url)), service_type_(std::move(service_type)) {}

    std::string service_type() const override { return service_type_; }
    std::string control_url() const override { return control_url_; }

    void add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                          const std::string& internal_client, const std::string& description,
                          int lease_seconds) override {
        const std::string ext = std::to_string(external_port), in = std::to_string(internal_port),
                          lease = std::to_string(lease_seconds);
        check(UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), ext.c_str(), in.c_str(),
                                  internal_client.c_str(), description.c_str(), protocol.c_str(), "",
                                  lease.c_str()));
    }

    void delete_port_mapping(int external_port, const std::string& protocol) override {
        const std::string ext = std::to_string(external_port);
        check(UPNP_DeletePortMapping(control_url_.c_str(), service_type_.c_str(), ext.c_str(), protocol.c_str(),
                                     ""));
    }

    std::string get_specific_port_mapping_entry(int external_port, const std::string& protocol) override {
        const std::string ext = std::to_string(external_port);
        // Buffer sizes as the library documents them.
        char client[16] = {0}, port[6] = {0}, desc[80] = {0}, enabled[4] = {0}, lease[16] = {0};
        check(UPNP_GetSpecificPortMappingEntry(control_url_.c_str(), service_type_.c_str(), ext.c_str(),
                                               protocol.c_str(), "", client, port, desc, enabled, lease));
        return client;
    }

    std::string get_external_ip_address() override {
        char ip[64] = {0};
        check(UPNP_GetExternalIPAddress(control_url_.c_str(), service_type_.c_str(), ip));
        return ip;
    }

private:
    std::string control_url_;
    std::string service_type_;
};

bool has(const char* service_type, const char* what) { return std::strstr(service_type, what) != nullptr; }

// Reads one device's root description and picks its connection service.
Igd service_of_device(const std::string& desc_url, unsigned scope_id, bool ip_only) {
    int size = 0, status = 0;
    char lanaddr[64] = {0};
    char* body = static_cast<char*>(
        miniwget_getaddr(desc_url.c_str(), &size, lanaddr, sizeof lanaddr, scope_id, &status));
    if (!body) return nullptr;
    IGDdatas data{};
    if (status == 200) parserootdesc(body, size, &data);
    std::free(body);
    // The description parser keeps services in the device's order; we want
    // WANIPConnection first whatever that order is.
    if (!has(data.first.servicetype, "WANIPConnection") && has(data.second.servicetype, "WANIPConnection"))
        std::swap(data.first, data.second);
    if (!has(data.first.servicetype, "WANIPConnection") &&
        (ip_only || !has(data.first.servicetype, "WANPPPConnection")))
        return nullptr;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &data, desc_url.c_str(), scope_id);
    Igd found;
    if (urls.controlURL && urls.controlURL[0])
        found = std::make_shared<MiniupnpcService>(urls.controlURL, data.first.servicetype);
    FreeUPNPUrls(&urls);
    return found;
}

struct DevList {
    UPNPDev* head = nullptr;
    ~DevList() {
        if (head) freeUPNPDevlist(head);
    }
};

// Why an SSDP search cannot leave this machine, or nothing when it can. It makes
// the route lookup that sending to the group makes, without sending anything:
// where there is no route (a network without a default route) the library would
// print a raw "sendto: Network is unreachable" to standard error for each kind
// of device it searches for, at every discovery.
std::optional<std::string> ssdp_blocked(const std::string& interface) {
    const auto group = base::parse_ipv4(SSDP_GROUP);
    return group ? base::multicast_unreachable(*group, SSDP_PORT, interface) : std::nullopt;
}

// Null when no device answered. `report`: say why when the search could not even
// be sent (once per discovery the caller asked for, not once per device kind).
UPNPDev* discover(int delay_ms, const std::string& interface, DevList& list, bool report) {
    if (auto why = ssdp_blocked(interface)) {
        if (report)
            lg()->warn("UPnP discovery failed: cannot send to {}:{}: {}", SSDP_GROUP, SSDP_PORT, *why);
        else
            lg()->debug("UPnP discovery skipped: cannot send to {}:{}: {}", SSDP_GROUP, SSDP_PORT, *why);
        return nullptr;
    }
    int error = 0;
    // An empty socket path keeps the library away from a shared minissdpd.
    list.head = upnpDiscover(std::max(delay_ms, 1), interface.empty() ? nullptr : interface.c_str(), "",
                             UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    return list.head;
}

}  // namespace

Igd find_igd_service(const Discovery& how) {
    if (!how.root_url.empty()) return service_of_device(how.root_url, 0, how.ip_only);
    DevList list;
    for (UPNPDev* dev = discover(how.wait_ms, how.interface, list, true); dev; dev = dev->pNext) {
        if (!dev->descURL) continue;
        if (Igd s = service_of_device(dev->descURL, dev->scope_id, how.ip_only)) return s;
    }
    return nullptr;
}

std::optional<std::string> miniupnpc_external_ip(int delay_ms, const std::string& interface) {
    DevList list;
    // Only ever asked right after the port mapper's own lookup, which has
    // already said why a search could not be sent.
    if (!discover(delay_ms, interface, list, false)) return std::nullopt;
    UPNPUrls urls{};
    IGDdatas data{};
    char lanaddr[64] = {0};
#if MINIUPNPC_API_VERSION >= 18
    // 1: connected IGD, 2: connected with a reserved WAN address, 3: IGD that
    // says it is not connected; all of them can still answer.
    char wanaddr[64] = {0};
    const int found = UPNP_GetValidIGD(list.head, &urls, &data, lanaddr, sizeof lanaddr, wanaddr, sizeof wanaddr);
    const bool answers = found >= 1 && found <= 3;
#else
    // 1: connected IGD, 2: IGD that says it is not connected; both can still answer.
    const int found = UPNP_GetValidIGD(list.head, &urls, &data, lanaddr, sizeof lanaddr);
    const bool answers = found == 1 || found == 2;
#endif
    std::optional<std::string> ip;
    if (answers) {
        char ext[64] = {0};
        if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext) == UPNPCOMMAND_SUCCESS)
            ip = std::string(ext);
    }
    if (found) FreeUPNPUrls(&urls);
    return ip;
}

}  // namespace ovrin::tandrel::upnp
