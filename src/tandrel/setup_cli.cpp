#include "tandrel/setup_cli.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/files.h"

namespace ovrin::tandrel::setup_cli {

namespace {

std::mutex writer_mu;
PortFileWriter& writer_ref() {
    static PortFileWriter w;
    return w;
}

void builtin_port_writer(const fs::path& path, const ojson& upnp_config) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::string text = upnp_config.is_string() ? upnp_config.get<std::string>() : yaml::dump(upnp_config);
    base::write_atomic(path, text);
}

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

fs::path write_agent_files(const config::Settings& settings, const ojson& provisioning) {
    for (const char* key : {"device_token", "email", "ws_token"})
        if (!provisioning.contains(key)) throw std::invalid_argument(std::string("provisioning without ") + key);
    ojson creds = ojson::object();
    creds["device_token"] = provisioning["device_token"];
    creds["email"] = provisioning["email"];
    creds["ws_token"] = provisioning["ws_token"];
    creds["vpn_name"] = provisioning.value("vpn_name", ojson());
    creds["vpn_port"] = provisioning.value("vpn_port", ojson());
    fs::path path = agent_file(settings);
    fs::create_directories(settings.data_dir());
    write_agent_yaml(path, creds, yaml::NonAscii::Escape);
    auto upnp = provisioning.find("upnp_config");
    if (upnp != provisioning.end() && config::truthy(*upnp)) save_port_file(settings.upnp_conf(), *upnp);
    return path;
}

PortFileWriter set_port_file_writer(PortFileWriter writer) {
    std::lock_guard lk(writer_mu);
    PortFileWriter old = std::move(writer_ref());
    writer_ref() = std::move(writer);
    return old;
}

void save_port_file(const fs::path& path, const ojson& upnp_config) {
    PortFileWriter w;
    {
        std::lock_guard lk(writer_mu);
        w = writer_ref();
    }
    if (w) w(path, upnp_config);
    else builtin_port_writer(path, upnp_config);
}

}  // namespace ovrin::tandrel::setup_cli
