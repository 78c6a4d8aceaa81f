#include "tandrel/settings/config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/host_name.h"
#include "base/json_fields.h"
#include "base/numbers.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/settings/yaml_data.h"

namespace ovrin::tandrel::config {

namespace {

std::mutex legacy_mu;
fs::path& legacy_root_ref() {
    static fs::path root;
    return root;
}

fs::path legacy(const char* abs) {
    std::lock_guard lk(legacy_mu);
    const fs::path& root = legacy_root_ref();
    if (root.empty()) return abs;
    return root / fs::path(abs).relative_path();
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The new file, or on non-Windows systems the legacy one when only that exists.
fs::path with_legacy(const fs::path& fresh, const char* old) {
    if (base::is_windows() || path_exists(fresh)) return fresh;
    fs::path l = legacy(old);
    return path_exists(l) ? l : fresh;
}

std::string key_path_text(std::initializer_list<std::string> keys) {
    return base::join(std::vector<std::string>(keys), ".");
}

std::string hex(const unsigned char* b, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

}  // namespace

std::string host_name() { return base::host_name(); }

fs::path set_legacy_root(fs::path root) {
    std::lock_guard lk(legacy_mu);
    fs::path old = legacy_root_ref();
    legacy_root_ref() = std::move(root);
    return old;
}

void deep_update(ojson& target, const ojson& overrides) {
    if (!overrides.is_object()) return;
    for (const auto& [k, v] : overrides.items()) {
        if (v.is_object() && target.contains(k) && target[k].is_object()) deep_update(target[k], v);
        else target[k] = v;
    }
}

std::string new_uuid4_hex() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a UUID");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return hex(b.data(), b.size());
}

std::string uuid5_dns_hex(std::string_view name) {
    // The DNS name space, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    static const unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, ns, sizeof ns) == 1 &&
              EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, md.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-1 unavailable");
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
    return hex(md.data(), 16);
}

fs::path default_data_dir() {
    if (base::is_windows()) {
        const char* pd = std::getenv("PROGRAMDATA");
        std::string root = pd && *pd ? pd : "C:\\ProgramData";
        return fs::path(root + "\\Ovrin");
    }
    if (base::is_mac()) return "/Library/Application Support/Ovrin";
    return "/etc/ovrin";
}

fs::path default_config_path() {
    const char* env = std::getenv("OVRIN_CONFIG");
    if (env && *env) return env;
    return default_data_dir() / CONFIG_FILE;
}

std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra_dirs) {
    std::string found = base::which(name);
    if (!found.empty()) return fs::path(found);
    for (const auto& dir : extra_dirs) {
        for (const fs::path& candidate : {dir / name, dir / (name + ".exe")})
            if (path_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

Settings::Settings(ojson data, std::optional<fs::path> path)
    : data_(data.is_object() ? std::move(data) : ojson::object()), path_(path ? *path : default_config_path()) {}

Settings Settings::load(std::optional<fs::path> path, const ojson& overrides) {
    fs::path p = path ? *path : default_config_path();
    ojson data = ojson::object();
    if (path_exists(p)) {
        ojson file = yaml::read_file(p);
        if (file.is_object()) data = std::move(file);
        else if (!file.is_null()) throw SettingError(p.string() + ": expected a map of settings");
    }
    deep_update(data, overrides);
    return Settings(std::move(data), p);
}

ojson Settings::get(std::initializer_list<std::string> keys, ojson dflt) const {
    const ojson* cur = &data_;
    for (const auto& k : keys) {
        if (!cur->is_object()) return dflt;
        auto it = cur->find(k);
        if (it == cur->end()) return dflt;
        cur = &*it;
    }
    return *cur;
}

// A text setting: absent when missing or null; numbers are taken as their text
// (a YAML `interface: 0` is still a name). Anything else is a type error.
std::optional<std::string> Settings::text(std::initializer_list<std::string> keys) const {
    ojson v = get(keys);
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    throw SettingError("setting " + key_path_text(keys) + ": expected a text, got " + v.dump());
}

// Falls back to the default when the setting is missing, null or empty.
std::string Settings::text_or(std::initializer_list<std::string> keys, const std::string& dflt) const {
    auto v = text(keys);
    return v && !v->empty() ? *v : dflt;
}

fs::path Settings::data_dir() const { return text_or({"data_dir"}, default_data_dir().string()); }

fs::path Settings::key_file() const {
    if (auto v = text({"key_file"}); v && !v->empty()) return *v;
    return with_legacy(data_dir() / KEY_FILE, LEGACY_KEY_FILE);
}

fs::path Settings::upnp_conf() const {
    if (auto v = text({"upnp_conf"}); v && !v->empty()) return *v;
    return with_legacy(data_dir() / UPNP_FILE, LEGACY_UPNP_CONF);
}

fs::path Settings::server_conf() const {
    if (auto v = text({"wireguard", "server_conf"}); v && !v->empty()) return *v;
    std::string name = wg_interface() + ".conf";
    if (base::is_windows()) return data_dir() / name;
    return fs::path("/etc/wireguard") / name;
}

fs::path Settings::configs_dir() const {
    if (auto v = text({"wireguard", "configs_dir"}); v && !v->empty()) return *v;
    if (wg_backend() == "pivpn") return legacy(LEGACY_CONFIGS_DIR);
    return data_dir() / "clients";
}

std::string Settings::backend_url() const { return base::trim(text_or({"backend", "url"}, DEFAULT_BACKEND)); }

std::string Settings::backend_host() const {
    std::string host = backend_url();
    for (std::string_view prefix : {"https://", "http://", "wss://", "ws://"})
        if (base::starts_with(host, prefix)) host.erase(0, prefix.size());
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

bool Settings::backend_secure() const {
    std::string url = backend_url();
    return !(base::starts_with(url, "http://") || base::starts_with(url, "ws://"));
}

bool Settings::verify_ssl() const { return base::truthy(get({"backend", "verify_ssl"}, true)); }

namespace {
std::string join_url(std::string scheme, const std::string& host, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return scheme + "://" + host + "/" + std::string(path);
}
}  // namespace

std::string Settings::http_url(std::string_view path) const {
    return join_url(backend_secure() ? "https" : "http", backend_host(), path);
}

std::string Settings::ws_url(std::string_view path) const {
    return join_url(backend_secure() ? "wss" : "ws", backend_host(), path);
}

std::string Settings::wg_backend() const {
    std::string b = base::lower(text_or({"wireguard", "backend"}, "auto"));
    if (b != "auto") return b;
    if (!base::is_windows() && !base::which("pivpn").empty()) return "pivpn";
    return "native";
}

std::string Settings::wg_interface() const {
    return text_or({"wireguard", "interface"}, base::is_windows() ? "wg-server" : "wg0");
}

std::string Settings::client_dns() const { return text_or({"wireguard", "dns"}, "1.1.1.1, 8.8.8.8"); }

std::string Settings::client_allowed_ips() const {
    return text_or({"wireguard", "client_allowed_ips"}, "0.0.0.0/0, ::/0");
}

std::string Settings::device_type() const {
    if (auto v = text({"device_type"}); v && !v->empty()) return *v;
    if (wg_backend() == "pivpn") return "Zero2";
    const std::string& system = base::platform().system;
    return system.empty() ? "Unknown" : system;
}

std::string Settings::device_id() const {
    if (auto v = text({"device_id"}); v && !v->empty()) return *v;
    try {
        fs::path dir = data_dir();
        fs::path file = dir / DEVICE_ID_FILE;
        if (path_exists(file)) {
            auto stored = base::read_text(file);
            if (!stored) throw std::runtime_error("unreadable " + file.string());
            std::string id = base::trim(*stored);
            if (!id.empty()) return id;
        }
        fs::create_directories(dir);
        std::string id = new_uuid4_hex();
        base::write_atomic(file, id);
        return id;
    } catch (const std::exception&) {
        // Read-only or missing disk: derive the same id on every call instead.
        return uuid5_dns_hex(host_name());
    }
}

std::optional<std::string> Settings::endpoint_host() const {
    auto v = text({"wireguard", "endpoint_host"});
    if (!v) return std::nullopt;
    std::string t = base::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

int Settings::keepalive() const {
    ojson v = get({"wireguard", "keepalive"}, 25);
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int>();
    if (v.is_number_float()) return static_cast<int>(v.get<double>());
    if (v.is_string()) {
        if (auto n = base::whole_number<int>(base::trim(v.get<std::string>()))) return *n;
    }
    throw SettingError("setting wireguard.keepalive: expected a whole number, got " + v.dump());
}

std::optional<ojson> Settings::smtp() const {
    ojson v = get({"smtp"});
    if (!v.is_object()) return std::nullopt;
    auto host = v.find("host");
    if (host == v.end() || !base::truthy(*host)) return std::nullopt;
    return v;
}

}  // namespace ovrin::tandrel::config
