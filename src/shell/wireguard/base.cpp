#include "shell/wireguard/base.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "tandrel/wireguard/address_pool.h"
#include "shell/wireguard/keys.h"

namespace ovrin::wireguard {

namespace {

[[noreturn]] void not_provided(const char* operation) {
    throw std::logic_error(std::string("BaseManager::") + operation + " is provided by each platform's manager");
}

// The address goes into the .conf as it is, and wg-quick hands the file's
// PostUp and PostDown lines to a shell: a value from config.ini that is no
// address (a continuation line, a semicolon) must not get that far.
void check_server_address(const std::string& address) {
    bool ok = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
               c == '/';
    });
    if (!ok) throw std::invalid_argument("config.ini: [wireguard] server_address is not an address: " + address);
}

}  // namespace

bool shell_word(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_./@+=:,-").find(c) != std::string_view::npos;
    });
}

bool valid_interface_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_=+.-").find(c) != std::string_view::npos;
    });
}

BaseManager::BaseManager(const shell::Config& config)
    : config_(config),
      data_dir_(config.data_dir()),
      interface_name_(config.interface_name()),
      config_path_(config.server_conf_path()) {}

bool BaseManager::is_installed() { not_provided("is_installed"); }
bool BaseManager::is_running() { not_provided("is_running"); }
std::string BaseManager::get_status() { not_provided("get_status"); }
std::vector<std::string> BaseManager::enable_ip_forwarding() { not_provided("enable_ip_forwarding"); }
void BaseManager::_start_tunnel() { not_provided("start_server"); }
void BaseManager::_stop_tunnel() { not_provided("stop_server"); }

void BaseManager::start_server() {
    require_admin("wg.action_start");
    if (!is_installed()) throw WireGuardError(text("wg.not_installed"));
    if (!server_config_exists()) throw WireGuardError(text("wg.no_config"));
    if (is_running()) return;
    // wg-quick reads the file before it makes the interface: a client the agent
    // adds in between would be in the file but not in the tunnel, since the
    // agent's add finds no interface to give it to. Its edits take this lock.
    base::FileLock lock(config_path_.string() + ".lock");
    _start_tunnel();
}

void BaseManager::stop_server() {
    require_admin("wg.action_stop");
    // Nor does an add's `wg set` cross the interface going away.
    base::FileLock lock(config_path_.string() + ".lock");
    _stop_tunnel();
}

std::vector<std::string> BaseManager::_interface_extras() { return {}; }

void BaseManager::require_admin(const std::string& action_key) const {
    if (!has_admin_rights()) throw WireGuardError(text("wg.admin_required", {{"action", text(action_key)}}));
}

bool BaseManager::server_config_exists() const {
    std::error_code ec;
    return fs::exists(config_path_, ec);
}

void BaseManager::ensure_data_dir() const {
    std::error_code ec;
    bool existed = fs::exists(data_dir_, ec);
    fs::create_directories(data_dir_);
    // An existing folder keeps the rights it was given.
    if (!existed) shell::platform_utils::restrict_dir_to_admins(data_dir_);
}

std::string BaseManager::create_server_config(bool force) {
    ensure_data_dir();
    // The agent's peer backend edits the same file under this lock: a rewrite
    // must not cross one of its edits.
    base::FileLock lock(config_path_.string() + ".lock");
    if (!force && server_config_exists()) {
        // New keys would leave every existing client without service.
        if (auto key = get_server_public_key()) return *key;
    }
    std::string address = config_.server_address();
    check_server_address(address);
    auto [private_key, public_key] = generate_keypair();
    std::vector<std::string> lines = {
        "[Interface]",
        "PrivateKey = " + private_key,
        "Address = " + address,
        "ListenPort = " + std::to_string(config_.listen_port()),
    };
    for (auto& line : _interface_extras()) lines.push_back(std::move(line));
    lines.insert(lines.end(), {"", "# Los bloques [Peer] los anade el agente Ovrin cuando creas",
                               "# clientes desde Ovrin o la app móvil."});
    // Owner-only from the first byte: it holds the private key.
    base::write_secret(config_path_, base::join(lines, "\n") + "\n");
    return public_key;
}

std::optional<std::string> BaseManager::get_server_public_key() const {
    if (!server_config_exists()) return std::nullopt;
    auto content = base::read_text(config_path_);
    if (!content) throw std::runtime_error("cannot read " + config_path_.string());
    for (const auto& line : base::split_lines(*content)) {
        if (!base::starts_with(base::lower(base::trim(line)), "privatekey")) continue;
        size_t eq = line.find('=');
        return public_from_private(base::trim(eq == std::string::npos ? std::string() : line.substr(eq + 1)));
    }
    return std::nullopt;
}

LanAccess BaseManager::lan_access_status() { return {}; }

std::string BaseManager::vpn_network() const {
    std::string address = config_.server_address();
    try {
        return tandrel::wireguard::network_of(address);
    } catch (const std::invalid_argument&) {
        return address;
    }
}

base::RunResult BaseManager::run_tool(std::vector<std::string> argv) {
    base::Command cmd;
    cmd.argv = std::move(argv);
    return run_tool(std::move(cmd));
}

base::RunResult BaseManager::run_tool(base::Command cmd) {
    try {
        return shell::platform_utils::run_quiet(std::move(cmd));
    } catch (const base::ProcessError& e) {
        base::RunResult r;
        r.code = 127;
        r.err = e.what();
        return r;
    }
}

std::string BaseManager::command_error(const base::RunResult& result) {
    std::string err = base::trim(result.err);
    return err.empty() ? base::trim(result.out) : err;
}

void BaseManager::fail_start(const std::string& error) {
    throw WireGuardError(text("wg.start_failed", {{"error", error}}));
}

void BaseManager::fail_stop(const std::string& error) {
    throw WireGuardError(text("wg.stop_failed", {{"error", error}}));
}

}  // namespace ovrin::wireguard
