// The agent's settings: platform default paths, an optional config.yaml, and an
// overrides map that wins over both. Also the agent's own small data files: the
// machine identifier `device_id` and the shared-key file.
//
// Inside the desktop program and the background agent the settings come from the
// desktop configuration's overrides alone (no config.yaml); the command-line
// tools load config.yaml.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tandrel::config {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* CONFIG_FILE = "config.yaml";
inline constexpr const char* DEVICE_ID_FILE = "device_id";
inline constexpr const char* KEY_FILE = "token";
inline constexpr const char* UPNP_FILE = "UPNP_conf.yaml";
// Backend used when config.yaml names none: the same service as the desktop
// configuration's default, so both hosts meet the same backend.
inline constexpr const char* DEFAULT_BACKEND = "ovrin.net";

// Files of the earlier single-board image, still honoured on non-Windows systems.
inline constexpr const char* LEGACY_KEY_FILE = "/etc/ovrin_token";
inline constexpr const char* LEGACY_UPNP_CONF = "/opt/UPNP_conf.yaml";
inline constexpr const char* LEGACY_CONFIGS_DIR = "/home/orangepi/configs";

// A setting whose value has the wrong type (e.g. a keepalive that is not a number).
class SettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Settings {
public:
    // The map given is the whole configuration; no file is read.
    explicit Settings(ojson data = ojson::object(), std::optional<fs::path> path = std::nullopt);

    // config.yaml at `path` (default: default_config_path()) when it exists, with
    // `overrides` merged over it. Throws yaml::YamlError for a file that is not
    // valid YAML, SettingError when its content is not a map.
    static Settings load(std::optional<fs::path> path = std::nullopt, const ojson& overrides = ojson::object());

    const ojson& data() const { return data_; }
    const fs::path& path() const { return path_; }

    // The value at the key path, or `dflt` when a step is missing or not a map.
    // A key present with a null value gives null.
    ojson get(std::initializer_list<std::string> keys, ojson dflt = nullptr) const;

    fs::path data_dir() const;
    fs::path key_file() const;
    fs::path upnp_conf() const;
    fs::path server_conf() const;
    fs::path configs_dir() const;

    std::string backend_host() const;  // without scheme and trailing slashes
    bool backend_secure() const;       // false only for http:// and ws:// URLs
    bool verify_ssl() const;
    std::string http_url(std::string_view path) const;
    std::string ws_url(std::string_view path) const;

    std::string wg_backend() const;  // "native", "pivpn" or another explicit value, lower-cased
    std::string wg_interface() const;
    std::string client_dns() const;
    std::string client_allowed_ips() const;
    std::string device_type() const;
    // The configured identifier, else the one stored in the data directory
    // (created on first use), else a stable one derived from the host name.
    std::string device_id() const;
    std::optional<std::string> endpoint_host() const;
    int keepalive() const;
    // The smtp map when it has a non-empty host.
    std::optional<ojson> smtp() const;

private:
    std::optional<std::string> text(std::initializer_list<std::string> keys) const;
    std::string text_or(std::initializer_list<std::string> keys, const std::string& dflt) const;
    std::string backend_url() const;

    ojson data_;
    fs::path path_;
};

fs::path default_data_dir();
fs::path default_config_path();  // honours OVRIN_CONFIG

// On the search path first, then in each extra directory the name and the name
// with ".exe".
std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra_dirs = {});

// Merges `overrides` into `target`: maps key by key, anything else replaced.
void deep_update(ojson& target, const ojson& overrides);

// This machine's network host name; empty when the system does not say.
std::string host_name();

// 32 lower-case hex digits: a random (v4) UUID, and the v5 UUID of a name in the DNS name space.
std::string new_uuid4_hex();
std::string uuid5_dns_hex(std::string_view name);

// Test seam: legacy paths are looked up below this folder instead of "/".
// An empty path restores the real root. Returns the previous root.
fs::path set_legacy_root(fs::path root);

}  // namespace ovrin::tandrel::config
