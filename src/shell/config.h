// The desktop program's settings: config.ini beside the executable, with a
// built-in default for every key so the program runs with no file at all.
// The same object feeds the agent services (agent_overrides), so the desktop
// application and the background agent work on the same files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ini.h"
#include "tandrel/account/endpoints.h"

namespace ovrin::shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Errors of config.ini (unparsable file, a value of the wrong type) are ini::IniError.
using ConfigError = ini::IniError;

class Config {
public:
    // Reads `path`, or config.ini in the base directory when none is given.
    // A missing or unreadable file leaves every default; an unparsable one throws.
    explicit Config(std::optional<fs::path> path = std::nullopt);

    const fs::path& path() const { return path_; }

    std::string backend_base_url() const;  // base_url without trailing slashes
    std::string backend_host() const;      // backend_base_url without its http(s):// scheme
    // The path of an account API endpoint ([backend] <name>_endpoint).
    std::string endpoint(tandrel::account::Endpoint e) const;
    std::string login_endpoint() const;
    std::string refresh_endpoint() const;
    std::string verify_endpoint() const;
    std::string provisioning_endpoint() const;
    std::string register_endpoint() const;
    std::string unregister_endpoint() const;
    std::string release_endpoint() const;
    std::string me_endpoint() const;
    std::string relay_enable_endpoint() const;
    std::string relay_disable_endpoint() const;
    std::string resend_verification_endpoint() const;
    long long timeout() const;
    bool verify_ssl() const;
    std::string ca_file() const;  // CAs trusted besides the system's; trimmed, empty means none

    std::string interface_name() const;
    long long listen_port() const;
    std::string server_address() const;
    std::string client_dns() const;
    std::string endpoint_host() const;  // trimmed; empty means none

    fs::path data_dir() const;  // the configured folder, or the platform default
    bool remember_session() const;
    long long refresh_minutes() const;
    fs::path server_conf_path() const;  // <interface_name>.conf in the data directory
    fs::path clients_dir() const;
    fs::path upnp_config_path() const;
    long long upnp_interval() const;

    // backend_base_url followed directly by `endpoint` (endpoints begin with a slash).
    std::string url(std::string_view endpoint) const;

    // The settings map the agent's Settings are built from.
    ojson agent_overrides() const;

    // The merged values (defaults under the file), for callers that need a key
    // this class has no property for.
    const ini::Ini& values() const { return ini_; }

private:
    std::string text(const char* section, const char* key) const { return ini_.get(section, key); }

    fs::path path_;
    ini::Ini ini_;
};

// The folder that holds the executable (links resolved), or the Resources folder
// of a macOS application bundle.
fs::path base_dir();
fs::path base_dir_for(const fs::path& executable);
// The read-only data installed with the program: icon, fonts, interface texts.
fs::path assets_dir();

}  // namespace ovrin::shell
