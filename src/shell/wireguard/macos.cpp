#include "shell/wireguard/macos.h"

#include <cstdlib>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "shell/host_paths.h"
#include "shell/mac_launcher.h"
#include "shell/platform_utils.h"
#include "shell/launchd_plist.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::wireguard {

namespace {

const std::string NAT_ANCHOR_LINE = std::string("nat-anchor \"") + PF_ANCHOR + "\"";
const std::string ANCHOR_LINE = std::string("anchor \"") + PF_ANCHOR + "\"";

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// As a copy keeps them: permissions and modification time.
void copy_with_metadata(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
}

// The line after which the translation anchor goes: the last nat-anchor or
// rdr-anchor, so translation stays before filtering; the top when there is none.
size_t anchor_position(const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = base::trim(lines[i]);
        if (base::starts_with(line, "nat-anchor") || base::starts_with(line, "rdr-anchor")) pos = i + 1;
    }
    return pos;
}

}  // namespace

std::string MacManager::install_hint() const { return text("wg.install_hint_macos"); }

std::vector<fs::path> MacManager::_bundle_dirs() const {
    auto contents = shell::mac_launcher::bundle_contents();
    if (!contents) return {};
    return {*contents / "Helpers", *contents / "Resources" / "wireguard"};
}

std::string MacManager::_which(const std::string& tool) const {
    for (const auto& dir : _bundle_dirs())
        if (is_file(dir / tool)) return (dir / tool).string();
    std::string found = base::which(tool);
    if (!found.empty()) return found;
    for (const auto& dir : tandrel::wireguard::tunnel::BREW_DIRS)
        if (is_file(shell::host_path(dir / tool))) return (dir / tool).string();
    return {};
}

std::vector<std::string> MacManager::_wg_quick() const {
    std::string script = _which("wg-quick");
    if (script.empty()) script = "wg-quick";
    for (const auto& dir : _bundle_dirs())
        if (is_file(dir / "bash")) return {(dir / "bash").string(), script};
    return {script};
}

std::string MacManager::_tool_path() const {
    std::vector<std::string> dirs;
    for (const auto& dir : _bundle_dirs()) dirs.push_back(dir.string());
    for (const auto& dir : tandrel::wireguard::tunnel::BREW_DIRS) dirs.push_back(dir.string());
    return base::join(dirs, ":");
}

std::string MacManager::_default_iface() {
    static const std::regex iface(R"(interface:\s*(\S+))");
    std::string out = run_tool({"route", "-n", "get", "default"}).out;
    std::smatch m;
    // The name goes into the pf rules: one that is no plain word counts as none.
    if (std::regex_search(out, m, iface) && shell_word(m[1].str())) return m[1].str();
    return "en0";
}

std::string MacManager::_real_iface() const {
    return tandrel::wireguard::tunnel::real_interface(interface_name(), shell::host_path(WG_RUN_DIR));
}

bool MacManager::is_installed() {
    return !_which("wg").empty() && !_which("wg-quick").empty() && !_which("wireguard-go").empty();
}

bool MacManager::is_running() {
    std::string wg = _which("wg");
    return !wg.empty() && run_tool({wg, "show", _real_iface()}).ok();
}

std::string MacManager::get_status() {
    std::string wg = _which("wg");
    if (wg.empty()) return text("wg.not_installed");
    std::string out = base::trim(run_tool({wg, "show", _real_iface()}).out);
    return out.empty() ? text("wg.not_active") : out;
}

std::string MacManager::pf_rules() {
    std::string out = _default_iface();
    return "nat on " + out + " from " + vpn_network() + " to any -> (" + out + ")\n";
}

std::vector<std::string> MacManager::_interface_extras() {
    // The data folder holds a blank ("Application Support"): unquoted, pfctl got
    // a cut path, failed, and wg-quick took the tunnel down again in silence.
    std::string rules = shell::platform_utils::shell_quote(pf_rules_path().string());
    return {
        std::string("PostUp = sysctl -q -w net.inet.ip.forwarding=1; ") + PFCTL + " -a " + PF_ANCHOR + " -f " +
            rules + " >/dev/null; " + PFCTL + " -E >/dev/null",
        std::string("PostDown = ") + PFCTL + " -a " + PF_ANCHOR + " -F all >/dev/null 2>&1",
    };
}

std::string MacManager::launchd_plist() const {
    std::vector<std::string> command = _wg_quick();
    command.push_back("up");
    command.push_back(config_path().string());
    command = shell::mac_launcher::wrap(command, shell::mac_launcher::launcher_config(config()));

    using shell::launchd::Key;
    return shell::launchd::property_list({
        Key{"EnvironmentVariables", shell::launchd::Names{{"PATH", _tool_path() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}},
        Key{"KeepAlive", false},
        Key{"Label", std::string(LAUNCHD_LABEL)},
        Key{"ProgramArguments", command},
        Key{"RunAtLoad", true},
    });
}

base::RunResult MacManager::run_wg_quick(const std::string& verb) {
    base::Command cmd;
    cmd.argv = _wg_quick();
    cmd.argv.push_back(verb);
    cmd.argv.push_back(config_path().string());
    // wg-quick must find wg and wireguard-go, which are on no default PATH.
    const char* inherited = std::getenv("PATH");
    cmd.env["PATH"] = _tool_path() + ":" + (inherited ? inherited : "");
    return run_tool(std::move(cmd));
}

void MacManager::_write_pf_rules() {
    ensure_data_dir();
    base::write_atomic(pf_rules_path(), pf_rules());
}

std::vector<std::string> MacManager::_load_pf() {
    // pf keeps evaluating the rule set it loaded, in which our anchor does not
    // exist: without this reload the anchor's rules are never looked at, and
    // clients complete their handshake while their traffic goes nowhere.
    base::RunResult r = run_tool({PFCTL, "-f", PF_CONF});
    if (!r.ok()) return {text("wg.warn_pf_load", {{"error", command_error(r)}})};
    run_tool({PFCTL, "-a", PF_ANCHOR, "-f", pf_rules_path().string()});
    run_tool({PFCTL, "-E"});
    return {};
}

std::vector<std::string> MacManager::_ensure_pf_anchor() {
    fs::path conf = shell::host_path(PF_CONF), backup = shell::host_path(PF_BACKUP);
    try {
        bool exists = fs::exists(conf);
        std::string content;
        if (exists) {
            auto read = base::read_text(conf);
            if (!read) throw std::runtime_error("cannot read " + conf.string());
            content = *read;
        }
        if (content.find(NAT_ANCHOR_LINE) == std::string::npos) {
            // The system's own file is kept once, as it was before our first change.
            if (exists && !fs::exists(fs::symlink_status(backup))) copy_with_metadata(conf, backup);
            std::vector<std::string> lines = base::split_lines(content);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(anchor_position(lines)), NAT_ANCHOR_LINE);
            lines.push_back(ANCHOR_LINE);
            base::write_atomic(conf, base::join(lines, "\n") + "\n");
        }
    } catch (const std::exception& e) {
        return {text("wg.warn_pf_anchor", {{"error", e.what()}})};
    }
    return _load_pf();
}

void MacManager::_start_tunnel() {
    try {
        _write_pf_rules();
    } catch (const std::exception& e) {
        // PostUp loads this file: without it wg-quick would take the tunnel down
        // again with its output gone to /dev/null.
        fail_start(e.what());
    }
    base::RunResult r = run_wg_quick("up");
    if (!r.ok()) fail_start(command_error(r));
    // Only written, not loaded: it brings the tunnel up from the next boot on.
    try {
        fs::path plist = shell::host_path(LAUNCHD);
        base::write_atomic(plist, launchd_plist());
        fs::permissions(plist, fs::perms(0644));
    } catch (const std::exception&) {
    }
}

void MacManager::_stop_tunnel() {
    base::RunResult r = run_wg_quick("down");
    if (!r.ok() && is_running()) fail_stop(command_error(r));
    std::error_code ec;
    fs::remove(shell::host_path(LAUNCHD), ec);
}

std::vector<std::string> MacManager::enable_ip_forwarding() {
    require_admin("wg.action_forward");
    std::vector<std::string> warnings;
    if (!run_tool({"sysctl", "-w", "net.inet.ip.forwarding=1"}).ok()) warnings.push_back(text("wg.warn_ipforward"));
    try {
        _write_pf_rules();
    } catch (const std::exception& e) {
        warnings.push_back(text("wg.warn_pf_anchor", {{"error", e.what()}}));
    }
    for (auto& w : _ensure_pf_anchor()) warnings.push_back(std::move(w));
    return warnings;
}

}  // namespace ovrin::wireguard
