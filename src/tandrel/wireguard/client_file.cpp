/*
 * Builds a new client's configuration from plain values, and updates the routing lines of a client
 * file that already exists. A new file goes through WGConfig and dump, so the order of the appends
 * is the order of the lines. An existing file is edited as text, because a trip through parse and
 * dump would drop its comments.
 */
#include "tandrel/wireguard/client_file.h"

#include <vector>

#include "base/text.h"

namespace ovrin::tandrel::wireguard {

WGConfig client_config(const ClientFile& file) {
    WGConfig cfg;
    cfg.interface.append("PrivateKey", file.private_key);
    cfg.interface.append("Address", file.address);
    cfg.interface.append("DNS", file.dns);
    if (file.mtu && *file.mtu != 0) cfg.interface.append("MTU", std::to_string(*file.mtu));
    Peer server;
    server.fields.append("PublicKey", file.server_public_key);
    server.fields.append("PresharedKey", file.preshared_key);
    server.fields.append("Endpoint", file.endpoint);
    server.fields.append("AllowedIPs", file.allowed_ips);
    server.fields.append("PersistentKeepalive", std::to_string(file.keepalive));
    cfg.peers.push_back(std::move(server));
    return cfg;
}

std::optional<std::string> mtu_line(const std::optional<int>& mtu) {
    if (!mtu || *mtu == 0) return std::nullopt;
    return "MTU = " + std::to_string(*mtu);
}

namespace {

std::string key_of(const std::string& trimmed_line) {
    auto eq = trimmed_line.find('=');
    return eq == std::string::npos ? std::string() : base::lower(base::trim(trimmed_line.substr(0, eq)));
}

}  // namespace

std::string refreshed_route(const std::string& text, const std::optional<std::string>& endpoint,
                            const std::optional<std::string>& mtu) {
    std::vector<std::string> out;
    bool in_interface = false;
    std::optional<size_t> interface_end;  // where the MTU line goes: after the section's last setting
    for (const auto& line : base::split_lines(text)) {
        std::string t = base::trim(line);
        if (t.starts_with("[")) in_interface = base::lower(t) == "[interface]";
        std::string key = key_of(t);
        // Replaces an Endpoint line that is already there; none is added to a file without one.
        if (key == "endpoint" && endpoint) {
            out.push_back("Endpoint = " + *endpoint);
            continue;
        }
        if (in_interface && key == "mtu") continue;
        out.push_back(line);
        // The header counts too, so an empty section takes the MTU line right below it. Blank
        // lines do not, so the line lands above the gap before [Peer]. Without an [Interface]
        // section no MTU is written.
        if (in_interface && !t.empty()) interface_end = out.size();
    }
    if (mtu && interface_end) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*interface_end), *mtu);
    std::string joined;
    for (const auto& line : out) joined += line + "\n";
    return joined;
}

}  // namespace ovrin::tandrel::wireguard
