// The real modules behind the channels' outside lookups and reports.
#include <stdexcept>

#include "tandrel/system/netinfo.h"
#include "tandrel/system/netutil.h"
#include "tandrel/system/sysinfo.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/check_router_public_ip.h"
#include "tandrel/websocket/mailer.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::tandrel::websocket {

// Callables that need the settings capture their own copy, so they stay valid after the caller's
// reference is gone; the others work from their arguments alone.
Externals default_externals(const config::Settings& settings) {
    Externals e;
    e.public_ip = [settings] { return netutil::get_public_ip(settings); };
    e.local_ip = [settings] { return netutil::get_local_ip(settings); };
    e.diagnose = [settings] { return diagnose(settings).to_json(); };
    e.link_info = [] { return netinfo::to_json(netinfo::link_info()); };
    e.system_info = [settings](const std::optional<std::string>& ip) {
        // One more lookup when the message's own found nothing, through this
        // machine's settings; "" then stands for "not known, do not look again".
        std::optional<std::string> shown = ip ? ip : netutil::get_public_ip(settings);
        return sysinfo::system_info(shown.value_or(""));
    };
    e.ports_status = [](const fs::path& file) { return upnp::ports_status(file); };
    e.traffic = [](const std::string& iface) {
        auto hs = wireguard::tunnel::handshake(iface);
        // A failed reading becomes an exception, so the caller cannot take it for real counters of
        // zero.
        if (!hs.readable) throw std::runtime_error("interface " + iface + " cannot be read");
        // The order matters because both halves have the same type: received first, sent second.
        return std::pair<long long, long long>(hs.rx, hs.tx);
    };
    e.there_is_connection = [settings] { return netutil::there_is_connection(settings); };
    e.post = [](const std::string& url, const FormFields& fields, const std::optional<PostFile>& file,
                const PostOptions& opts) {
        // The optional file becomes a list of none or one. An empty list makes send_post_request
        // URL-encode the fields; one entry switches it to multipart form data.
        std::vector<PostFile> files;
        if (file) files.push_back(*file);
        // value() flattens the outcome to JSON: the response body as a string, or an object with
        // the key "error". A refused post is therefore returned as data, not thrown.
        return send_post_request(url, fields, files, opts).value();
    };
    e.mail = [](const ojson& smtp, const std::string& to, const std::string& client, const std::string& vpn_name,
                const std::string& user, const fs::path& conf, const std::string& lang, const std::string& kind,
                const std::optional<std::string>& subject) {
        return send_client_conf(smtp, to, client, vpn_name, user, conf, lang, kind, subject);
    };
    e.set_port_active = [](const fs::path& file, const std::string& port, bool active) {
        return upnp::set_port_active(file, port, active);
    };
    return e;
}

}  // namespace ovrin::tandrel::websocket
