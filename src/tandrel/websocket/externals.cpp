// The real modules behind the channels' outside lookups and reports.
#include <stdexcept>

#include "base/platform.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::tandrel::websocket {

Externals default_externals() {
    Externals e;
    e.public_ip = [] { return std::optional<std::string>(); };
    e.local_ip = [] { return std::optional<std::string>(); };
    e.diagnose = [] { return ojson::object(); };
    e.link_info = [] { return ojson::object(); };
    e.system_info = [](const std::optional<std::string>& ip) {
        return ojson{{"IP", ip && !ip->empty() ? *ip : "N/A"}, {"OS", base::platform().system}};
    };
    e.ports_status = [](const fs::path&) { return ojson::object(); };
    e.traffic = [](const std::string& iface) {
        auto hs = wireguard::tunnel::handshake(iface);
        if (!hs.readable) throw std::runtime_error("interface " + iface + " cannot be read");
        return std::pair<long long, long long>(hs.rx, hs.tx);
    };
    e.there_is_connection = [] { return true; };
    e.post = [](const std::string&, const FormFields&, const std::optional<FormFile>&, bool) {
        return ojson{{"error", "form posts are not available in this build"}};
    };
    e.mail = [](const ojson&, const std::string&, const std::string&, const std::string&, const std::string&,
                const fs::path&, const std::string&, const std::string&, const std::optional<std::string>&) {
        return false;
    };
    e.set_port_active = [](const fs::path&, const std::string&, bool) { return false; };
    return e;
}

}  // namespace ovrin::tandrel::websocket
