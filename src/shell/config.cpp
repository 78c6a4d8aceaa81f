/*
 * Holds the program's settings as one ini object: a copy of the built-in defaults with the values
 * of config.ini merged over it in the constructor. The getters read that object on each call, and
 * derived values such as URLs and file paths are computed from other getters rather than stored.
 * agent_overrides() repackages the same values as JSON for the agent. The functions at the end
 * locate the program's folder, which is also where config.ini is looked for by default.
 */
#include "config.h"

#include "base/files.h"
#include "base/text.h"
#include "platform_utils.h"

namespace ovrin::shell {

namespace {

// The service's own backend; tests and development point base_url elsewhere.
constexpr const char* DEFAULT_BASE_URL = "https://ovrin.net";

// Built once on first use and then copied into each Config, so merging a file never alters the
// defaults. A key that is read without a has() check needs an entry here.
const ini::Ini& defaults() {
    static const ini::Ini d = [] {
        ini::Ini i;
        const std::pair<const char*, const char*> backend[] = {
            {"timeout", "15"},
            {"verify_ssl", "true"},
        };
        i.set("backend", "base_url", DEFAULT_BASE_URL);
        // Seeds one key per endpoint of the shared table, so an endpoint added there gets its
        // default here and can be overridden in config.ini.
        for (const auto& e : tandrel::account::ENDPOINTS) i.set("backend", std::string(e.key), std::string(e.path));
        for (auto [k, v] : backend) i.set("backend", k, v);
        i.set("wireguard", "interface_name", "wg-server");
        i.set("wireguard", "listen_port", "51820");
        i.set("wireguard", "server_address", "10.8.0.1/24");
        i.set("wireguard", "client_dns", "1.1.1.1, 8.8.8.8");
        // Empty stands for "not set": agent_overrides() then leaves the key out.
        i.set("wireguard", "endpoint_host", "");
        // Empty makes data_dir() fall back to the platform's default folder.
        i.set("agent", "data_dir", "");
        i.set("agent", "upnp_interval", "120");
        i.set("session", "remember", "true");
        i.set("session", "refresh_minutes", "30");
        return i;
    }();
    return d;
}

}  // namespace

// Starts from a full copy of the defaults, so a file that sets only listen_port still leaves
// interface_name as wg-server. path_ keeps the chosen path even when no file is there.
Config::Config(std::optional<fs::path> path) : path_(path ? *path : base_dir() / "config.ini"), ini_(defaults()) {
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec)) return;
    auto content = base::read_text(path_);
    if (!content) return;
    // The path is passed along with the content for the parser's use; an IniError from here leaves
    // the constructor, so no half-read Config exists.
    ini_.merge(ini::Ini::parse(*content, path_.string()));
}

// Trailing slashes go because url() appends endpoints that begin with one; keeping them would
// double the slash.
std::string Config::backend_base_url() const {
    std::string url = text("backend", "base_url");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Removes only the scheme, matched in lower case; a port or path after the host stays in the
// result.
std::string Config::backend_host() const {
    std::string url = backend_base_url();
    for (std::string_view scheme : {"https://", "http://"})
        if (base::starts_with(url, scheme)) return url.substr(scheme.size());
    return url;
}

std::string Config::endpoint(tandrel::account::Endpoint e) const {
    return ini_.get("backend", std::string(tandrel::account::key(e)));
}
std::string Config::login_endpoint() const { return endpoint(tandrel::account::Endpoint::login); }
std::string Config::refresh_endpoint() const { return endpoint(tandrel::account::Endpoint::refresh); }
std::string Config::verify_endpoint() const { return endpoint(tandrel::account::Endpoint::verify); }
std::string Config::provisioning_endpoint() const { return endpoint(tandrel::account::Endpoint::provisioning); }
std::string Config::register_endpoint() const { return endpoint(tandrel::account::Endpoint::register_device); }
std::string Config::unregister_endpoint() const { return endpoint(tandrel::account::Endpoint::unregister); }
std::string Config::release_endpoint() const { return endpoint(tandrel::account::Endpoint::release); }
std::string Config::me_endpoint() const { return endpoint(tandrel::account::Endpoint::me); }
std::string Config::relay_enable_endpoint() const { return endpoint(tandrel::account::Endpoint::relay_enable); }
std::string Config::relay_disable_endpoint() const { return endpoint(tandrel::account::Endpoint::relay_disable); }
std::string Config::resend_verification_endpoint() const { return endpoint(tandrel::account::Endpoint::resend_verification); }
long long Config::timeout() const { return ini_.get_int("backend", "timeout"); }
bool Config::verify_ssl() const { return ini_.get_bool("backend", "verify_ssl"); }
std::string Config::ca_file() const {
    // ca_file has no entry in defaults(), so its presence is checked before it is read.
    return ini_.has("backend", "ca_file") ? base::trim(ini_.get("backend", "ca_file")) : std::string();
}

std::string Config::interface_name() const { return text("wireguard", "interface_name"); }
long long Config::listen_port() const { return ini_.get_int("wireguard", "listen_port"); }
std::string Config::server_address() const { return text("wireguard", "server_address"); }
std::string Config::client_dns() const { return text("wireguard", "client_dns"); }
std::string Config::endpoint_host() const { return base::trim(text("wireguard", "endpoint_host")); }

fs::path Config::data_dir() const {
    // Trimmed first, so a value of only spaces also counts as not set.
    std::string configured = base::trim(text("agent", "data_dir"));
    if (!configured.empty()) return fs::path(configured);
    return platform_utils::default_data_dir();
}

bool Config::remember_session() const { return ini_.get_bool("session", "remember"); }
long long Config::refresh_minutes() const { return ini_.get_int("session", "refresh_minutes"); }
// With the default interface name this is wg-server.conf, so renaming the interface also changes
// which file is used.
fs::path Config::server_conf_path() const { return data_dir() / (interface_name() + ".conf"); }
fs::path Config::clients_dir() const { return data_dir() / "clients"; }
fs::path Config::upnp_config_path() const { return data_dir() / "UPNP_conf.yaml"; }
long long Config::upnp_interval() const { return ini_.get_int("agent", "upnp_interval"); }

std::string Config::url(std::string_view endpoint) const { return backend_base_url() + std::string(endpoint); }

// Gives the agent resolved values, not raw ini text: paths already include the data directory and
// the base URL has lost its trailing slashes. Optional settings are left out when empty instead of
// being sent as empty strings.
ojson Config::agent_overrides() const {
    ojson wg = {
        {"backend", "native"},  // the desktop program always manages peers itself
        {"interface", interface_name()},
        {"server_conf", server_conf_path().string()},
        {"configs_dir", clients_dir().string()},
        {"dns", client_dns()},
    };
    if (std::string host = endpoint_host(); !host.empty()) wg["endpoint_host"] = host;
    // nlohmann::json turns a list of pairs that each begin with a string into an object, so each
    // entry here must keep that shape.
    ojson backend = {{"url", backend_base_url()}, {"verify_ssl", verify_ssl()}};
    // The agent's channels trust what the account client trusts.
    if (std::string ca = ca_file(); !ca.empty()) backend["ca_file"] = ca;
    return ojson{
        {"data_dir", data_dir().string()},
        {"upnp_conf", upnp_config_path().string()},
        {"backend", backend},
        {"wireguard", wg},
    };
}

// For Ovrin.app/Contents/MacOS/ovrin this returns Ovrin.app/Contents/Resources. The Resources
// folder must really exist; otherwise a plain folder that happens to be called MacOS is returned
// as it is.
fs::path base_dir_for(const fs::path& executable) {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executable, ec);
    // On error weakly_canonical returns an empty path, so the unresolved one is put back.
    if (ec) exe = executable;
    fs::path dir = exe.parent_path();
    if (dir.filename() == "MacOS") {
        fs::path resources = dir.parent_path() / "Resources";
        if (fs::is_directory(resources, ec)) return resources;
    }
    return dir;
}

// Asks platform_utils directly and not the executable_path() that ScopedHostPaths can override.
fs::path base_dir() { return base_dir_for(platform_utils::executable_path()); }

fs::path assets_dir() { return base_dir() / "assets"; }

}  // namespace ovrin::shell
