/*
 * Runs the WireGuard server on Windows as a tunnel service that wireguard.exe installs and
 * removes, while sc, reg and PowerShell handle its state, forwarding and NAT. The WireGuard
 * programs are looked for in a short list of folders, not on PATH; without wireguard.exe a start
 * or stop throws. enable_ip_forwarding changes the system and collects warnings, and
 * lan_access_status later reads interface forwarding and NAT back from Windows, as the manager
 * remembers nothing of what was set.
 */
#include "shell/wireguard/windows.h"

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "shell/host_paths.h"
#include "tandrel/system/netinfo.h"

namespace ovrin::wireguard {

namespace {

// Keeps a long PowerShell error from filling the whole NAT warning.
constexpr size_t NAT_ERROR_LIMIT = 200;

// The test goes through host_path, while callers keep using the path as they gave it. A
// file-system error counts as no file.
bool is_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(shell::host_path(path), ec);
}

// What Get-NetIPInterface calls forwarding on: the enum as a number, its name,
// or a boolean, depending on how it was serialised.
bool forwarding_on(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() == 1;
    if (value.is_number_float()) return value.get<double>() == 1.0;
    if (value.is_string()) return value == "1" || value == "Enabled";
    return false;
}

// Alias → forwarding from ConvertTo-Json, which prints a single interface as an
// object rather than a list of one. Anything unreadable is an empty map.
std::map<std::string, bool> forwarding_map(const base::RunResult& r) {
    std::map<std::string, bool> out;
    if (!r.ok()) return out;
    std::string text = base::trim(r.out);
    if (text.empty()) return out;
    // Text that does not parse becomes a null document, which fails the array test below and so
    // gives the empty map.
    nlohmann::json doc = base::try_parse_json<nlohmann::json>(text).value_or(nlohmann::json());
    // {"InterfaceAlias":"wg0","Forwarding":1} becomes a list of one, and the loop then maps wg0 to
    // true.
    if (doc.is_object()) doc = nlohmann::json::array({doc});
    if (!doc.is_array()) return out;
    for (const auto& item : doc) {
        if (!item.is_object()) continue;
        auto alias = item.find("InterfaceAlias");
        auto forwarding = item.find("Forwarding");
        if (alias == item.end() || !alias->is_string()) continue;
        // An entry without Forwarding counts as off; if an alias is repeated, the last entry wins.
        out[alias->get<std::string>()] = forwarding != item.end() && forwarding_on(*forwarding);
    }
    return out;
}

}  // namespace

std::string WindowsManager::install_hint() const { return text("wg.install_hint_windows"); }

std::vector<std::string> WindowsManager::_WG_DIRS() {
    const char* env = std::getenv("ProgramFiles");
    std::string program_files = env && *env ? env : "C:\\Program Files";
    // Trailing separators are dropped because one is added below: "D:\Apps\" leads to
    // "D:\Apps\WireGuard". The length limit leaves a bare drive root as it is.
    while (program_files.size() > 3 && (program_files.back() == '\\' || program_files.back() == '/'))
        program_files.pop_back();
    // The order matters, since _find returns the first hit. With the usual ProgramFiles value the
    // first two folders are the same, which costs only a repeated lookup.
    return {program_files + "\\WireGuard", "C:\\Program Files\\WireGuard", "C:\\Program Files (x86)\\WireGuard"};
}

std::string WindowsManager::_find(const std::string& tool) {
    for (const auto& dir : _WG_DIRS()) {
        std::string candidate = dir + "\\" + tool;
        if (is_file(candidate)) return candidate;
    }
    return {};
}

// The script travels as one argument but PowerShell still parses it, so names and addresses put
// into it must go through base::powershell_quoted first.
base::RunResult WindowsManager::_powershell(const std::string& script) {
    return run_tool({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
}

std::string WindowsManager::wireguard_exe() const {
    std::string exe = _find("wireguard.exe");
    if (exe.empty()) throw WireGuardError(text("wg.not_installed"));
    return exe;
}

bool WindowsManager::is_installed() { return !_find("wireguard.exe").empty(); }

bool WindowsManager::is_running() {
    // The state text is searched because sc query also succeeds for a service that is installed
    // but stopped.
    return base::upper(run_tool({"sc", "query", tunnel_service()}).out).find("RUNNING") != std::string::npos;
}

std::string WindowsManager::get_status() {
    std::string wg = _find("wg.exe");
    if (wg.empty()) return text("wg.not_installed");
    std::string out = base::trim(run_tool({wg, "show", interface_name()}).out);
    return out.empty() ? text("wg.not_active") : out;
}

// The service gets its tunnel name from the .conf file's name, which is why _stop_tunnel can
// remove it by interface name alone. wireguard_exe() throws before anything runs when the program
// is not found.
void WindowsManager::_start_tunnel() {
    base::RunResult r = run_tool({wireguard_exe(), "/installtunnelservice", config_path().string()});
    if (!r.ok()) fail_start(command_error(r));
}

void WindowsManager::_stop_tunnel() {
    base::RunResult r = run_tool({wireguard_exe(), "/uninstalltunnelservice", interface_name()});
    if (!r.ok()) fail_stop(command_error(r));
}

std::optional<std::string> WindowsManager::lan_interface() {
    // Among the default routes the one Windows uses, by route plus interface
    // metric: with cable and Wi-Fi both up the route metrics are often equal, and
    // forwarding on the wrong one would leave clients without the home network.
    return tandrel::netinfo::default_interface();
}

bool WindowsManager::_enable_forwarding_on(const std::string& alias) {
    // -ErrorAction Stop turns a failure, such as an unknown alias, into a terminating error, so
    // that PowerShell exits with a failure that ok() can see.
    return _powershell("Set-NetIPInterface -InterfaceAlias " + base::powershell_quoted(alias) +
                       " -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop")
        .ok();
}

std::vector<std::string> WindowsManager::enable_ip_forwarding() {
    require_admin("wg.action_forward");
    std::vector<std::string> warnings;
    // Keeps forwarding on after a restart; what takes effect now is per interface.
    run_tool({"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/v", "IPEnableRouter",
              "/t", "REG_DWORD", "/d", "1", "/f"});
    // Traffic enters by one interface and leaves by the other, so both need forwarding. Without a
    // default route only the tunnel's is set.
    std::vector<std::string> aliases = {interface_name()};
    if (auto lan = lan_interface()) aliases.push_back(*lan);
    for (const auto& alias : aliases)
        if (!_enable_forwarding_on(alias)) warnings.push_back(text("wg.warn_forward_iface_name", {{"iface", alias}}));

    // An existing NAT of that name is left as it is, whatever its prefix.
    base::RunResult nat = _powershell(std::string("$n = Get-NetNat -Name ") + NAT_NAME +
                                      " -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name " + NAT_NAME +
                                      " -InternalIPInterfaceAddressPrefix " + base::powershell_quoted(vpn_network()) +
                                      " | Out-Null }");
    if (!nat.ok())
        warnings.push_back(text("wg.warn_nat", {{"error", base::first_chars(base::trim(nat.err), NAT_ERROR_LIMIT)}}));
    return warnings;
}

LanAccess WindowsManager::lan_access_status() {
    LanAccess r;
    r.lan_interface = lan_interface();
    auto forwarding = forwarding_map(
        _powershell("Get-NetIPInterface -AddressFamily IPv4 | Select-Object InterfaceAlias,Forwarding | "
                    "ConvertTo-Json -Compress"));
    // An alias the query did not list reads as off, and so does every alias when the query failed
    // and left the map empty.
    auto on = [&](const std::string& alias) {
        auto it = forwarding.find(alias);
        return it != forwarding.end() && it->second;
    };
    r.tunnel_forwarding = on(interface_name());
    // The interface is dereferenced only when there is one; otherwise the field is false, not
    // absent.
    r.lan_forwarding = r.lan_interface && on(*r.lan_interface);
    // The comparison prints True or False, so the answer is read from the output; empty output
    // counts as no NAT.
    std::string nat = _powershell(std::string("(Get-NetNat -Name ") + NAT_NAME + " -ErrorAction SilentlyContinue) -ne $null").out;
    r.nat = base::starts_with(base::lower(base::trim(nat)), "true");
    return r;
}

}  // namespace ovrin::wireguard
