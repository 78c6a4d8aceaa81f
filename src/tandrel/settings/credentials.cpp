#include "tandrel/settings/credentials.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/json_fields.h"
#include "base/files.h"
#include "tandrel/upnp/upnp.h"

namespace ovrin::tandrel::credentials {

namespace {

bool has_text(const ojson& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

fs::path agent_file(const config::Settings& settings) { return settings.data_dir() / AGENT_FILE; }

std::optional<ojson> load_agent_credentials(const config::Settings& settings) {
    fs::path path = agent_file(settings);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    ojson data = yaml::read_file(path);
    if (data.is_null()) data = ojson::object();
    if (!data.is_object()) throw std::runtime_error(path.string() + ": expected a map");
    if (!has_text(data, "device_token") || !has_text(data, "email")) return std::nullopt;
    return data;
}

void write_agent_yaml(const fs::path& path, const ojson& creds, yaml::NonAscii non_ascii) {
    ojson ordered = ojson::object();
    for (const auto& k : AGENT_KEYS)
        if (creds.contains(k)) ordered[k] = creds[k];
    for (const auto& [k, v] : creds.items())
        if (std::find(AGENT_KEYS.begin(), AGENT_KEYS.end(), k) == AGENT_KEYS.end()) ordered[k] = v;
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_secret(path, yaml::dump(ordered, non_ascii));
}

ojson text_or_null(const ojson& provisioning, const char* key) {
    auto it = provisioning.find(key);
    if (it == provisioning.end() || !it->is_string()) return nullptr;
    return *it;
}

ojson vpn_port_of(const ojson& provisioning) {
    auto it = provisioning.find("vpn_port");
    if (it == provisioning.end() || it->is_null()) return nullptr;
    if (it->is_number_unsigned()) {
        const auto port = it->get<std::uint64_t>();
        if (port >= 1 && port <= 65535) return port;
    } else if (it->is_number_integer()) {
        const auto port = it->get<std::int64_t>();
        if (port >= 1 && port <= 65535) return port;
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d >= 1 && d <= 65535 && d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
    }
    throw std::invalid_argument("the account's vpn_port is not a UDP port (a whole number from 1 to 65535)");
}

fs::path write_agent_files(const config::Settings& settings, const ojson& provisioning) {
    for (const char* key : {"device_token", "email", "ws_token"})
        if (!provisioning.contains(key)) throw std::invalid_argument(std::string("provisioning without ") + key);
    const ojson port = vpn_port_of(provisioning);
    ojson creds = ojson::object();
    creds["device_token"] = provisioning["device_token"];
    creds["email"] = provisioning["email"];
    creds["ws_token"] = provisioning["ws_token"];
    creds["vpn_name"] = text_or_null(provisioning, "vpn_name");
    creds["vpn_port"] = port;
    fs::path path = agent_file(settings);
    fs::create_directories(settings.data_dir());
    write_agent_yaml(path, creds, yaml::NonAscii::Escape);
    auto upnp = provisioning.find("upnp_config");
    if (upnp != provisioning.end() && base::truthy(*upnp)) save_port_file(settings.upnp_conf(), *upnp);
    return path;
}

void save_port_file(const fs::path& path, const ojson& upnp_config) {
    if (!upnp_config.is_string()) return upnp::save_ports(path, upnp_config);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_atomic(path, upnp_config.get<std::string>());
}

void record_relay_endpoint(const config::Settings& settings, const std::string& endpoint) {
    fs::path path = agent_file(settings);
    ojson creds = yaml::read_file(path);
    if (!creds.is_object()) throw std::runtime_error(path.string() + ": expected a map");
    creds["relay_endpoint"] = endpoint;
    write_agent_yaml(path, creds, yaml::NonAscii::Escape);
}

}  // namespace ovrin::tandrel::credentials
