/*
 * Drives the WireGuard server on Linux by running command-line tools and judging them by their
 * success or their printed text. Starting and stopping pick between systemctl and plain wg-quick
 * with the same test, so both take the same route as long as that test answers alike. Forwarding
 * rules come from two places: the PostUp and PostDown lines built for a new .conf, and
 * enable_ip_forwarding, which applies its rules at once and reports failures as warnings. Both
 * take the network from vpn_network() and look up the default route's interface anew at each call.
 */
#include "shell/wireguard/linux.h"

#include <algorithm>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "shell/host_paths.h"

namespace ovrin::wireguard {

namespace {

bool on_path(const char* tool) { return !base::which(tool).empty(); }

// systemd runs the tunnel as wg-quick@ only where systemd is the init; elsewhere
// (a container, WSL) systemctl may be installed but cannot operate.
bool through_systemd() { return on_path("systemctl") && shell::systemd_running(); }

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

std::string LinuxManager::install_hint() const { return text("wg.install_hint_linux"); }

bool LinuxManager::is_installed() { return on_path("wg") && on_path("wg-quick"); }

bool LinuxManager::is_running() { return on_path("wg") && run_tool({"wg", "show", interface_name()}).ok(); }

std::string LinuxManager::get_status() {
    if (!on_path("wg")) return text("wg.not_installed");
    // Only the output counts, not the exit status: whatever leaves it empty reads as not active.
    std::string out = base::trim(run_tool({"wg", "show", interface_name()}).out);
    return out.empty() ? text("wg.not_active") : out;
}

std::string LinuxManager::_default_iface() {
    static const std::regex dev(R"(\bdev\s+(\S+))");
    std::string out = run_tool({"ip", "-o", "route", "show", "default"}).out;
    std::smatch m;
    // A name that could not be written into a shell line safely counts as none.
    if (std::regex_search(out, m, dev) && shell_word(m[1].str())) return m[1].str();
    return "eth0";
}

// Unlike _default_iface this has no fallback name, so callers can tell that there is no default
// route. The name needs no shell_word check here because its callers pass it to iptables as a
// separate argument, not inside a shell line.
std::optional<std::string> LinuxManager::lan_interface() {
    std::vector<std::string> words;
    std::string out = run_tool({"ip", "route", "show", "default"}).out;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    for (auto& w : base::split(out, ' '))
        if (!w.empty()) words.push_back(w);
    auto it = std::find(words.begin(), words.end(), "dev");
    // A "dev" that is the last word has no name after it; without the second test the return would
    // read past the end.
    if (it == words.end() || it + 1 == words.end()) return std::nullopt;
    return *(it + 1);
}

std::vector<std::string> LinuxManager::_interface_extras() {
    std::string fw = base::which("iptables");
    // A path with a blank in it would be split by the shell that runs PostUp; the bare name is
    // left to PATH instead.
    if (!shell_word(fw)) fw = "iptables";
    std::string nat = " POSTROUTING -s " + vpn_network() + " -o " + _default_iface() + " -j MASQUERADE";
    return {
        "PostUp = sysctl -q -w net.ipv4.ip_forward=1; " + fw + " -t nat -A" + nat + "; " + fw +
            " -A FORWARD -i %i -j ACCEPT; " + fw + " -A FORWARD -o %i -j ACCEPT",
        "PostDown = " + fw + " -t nat -D" + nat + "; " + fw + " -D FORWARD -i %i -j ACCEPT; " + fw +
            " -D FORWARD -o %i -j ACCEPT",
    };
}

void LinuxManager::_link_into_etc() {
    // The name becomes a file name in /etc/wireguard: "../x" must not reach out of it.
    if (!valid_interface_name(interface_name()))
        throw std::invalid_argument("not a WireGuard interface name: " + base::repr(interface_name()));
    fs::path etc = shell::host_path(WG_ETC);
    std::error_code ec;
    // Must be read before the folder is created; afterwards a new folder could not be told from an
    // old one, whose permissions are left alone.
    bool existed = fs::exists(etc, ec);
    fs::create_directories(etc);
    // as wireguard-tools makes it: the .conf files in it hold private keys
    if (!existed) fs::permissions(etc, fs::perms::owner_all, fs::perm_options::replace, ec);

    fs::path link = etc / (interface_name() + ".conf");
    fs::path target = fs::absolute(config_path());
    // Also protects a data folder that is /etc/wireguard itself: there the "link" is the real
    // .conf, and removing it would lose the server's keys.
    if (fs::weakly_canonical(link) == fs::weakly_canonical(target)) return;
    if (fs::exists(fs::symlink_status(link))) fs::remove(link);  // a file, or a link elsewhere (even broken)
    fs::create_symlink(target, link);
}

void LinuxManager::_start_tunnel() {
    base::RunResult r;
    if (through_systemd()) {
        try {
            _link_into_etc();
        } catch (const std::exception& e) {
            fail_start(e.what());
        }
        // started now and at every boot
        r = run_tool({"systemctl", "enable", "--now", unit()});
    } else {
        // Given a path, wg-quick takes the interface name from the file name, so no link in
        // /etc/wireguard is needed.
        r = run_tool({"wg-quick", "up", config_path().string()});
    }
    if (!r.ok()) fail_start(command_error(r));
}

void LinuxManager::_stop_tunnel() {
    base::RunResult r = through_systemd() ? run_tool({"systemctl", "disable", "--now", unit()})
                                             : run_tool({"wg-quick", "down", config_path().string()});
    // A stop that fails while the tunnel is down anyway has done its job.
    if (!r.ok() && is_running()) fail_stop(command_error(r));
}

// The table is kept apart from the rule because -C or -A has to stand between them: "iptables -t
// nat -C POSTROUTING ...". Any failure of the check leads to the append, whose result is then the
// answer.
bool LinuxManager::_iptables(const std::vector<std::string>& table, const std::vector<std::string>& rule) {
    if (run_tool(joined(joined({"iptables"}, table), joined({"-C"}, rule))).ok()) return true;
    return run_tool(joined(joined({"iptables"}, table), joined({"-A"}, rule))).ok();
}

std::vector<std::string> LinuxManager::enable_ip_forwarding() {
    require_admin("wg.action_forward");
    std::vector<std::string> warnings;
    if (!run_tool({"sysctl", "-w", "net.ipv4.ip_forward=1"}).ok()) warnings.push_back(text("wg.warn_ipforward"));
    try {
        fs::path persist = shell::host_path(SYSCTL_PERSIST);
        fs::create_directories(persist.parent_path());
        base::write_atomic(persist, SYSCTL_PERSIST_TEXT);
    } catch (const std::exception&) {
        warnings.push_back(text("wg.warn_sysctl_persist"));
    }
    if (!on_path("iptables")) {
        warnings.push_back(text("wg.warn_iptables"));
        return warnings;
    }
    auto lan = lan_interface();
    if (!lan) {
        warnings.push_back(text("wg.warn_no_lan_iface"));
        return warnings;
    }
    std::string net = vpn_network(), wg = interface_name();
    // all three are tried, whatever the first ones gave
    bool nat = _iptables({"-t", "nat"}, {"POSTROUTING", "-s", net, "-o", *lan, "-j", "MASQUERADE"});
    bool out = _iptables({}, {"FORWARD", "-i", wg, "-o", *lan, "-j", "ACCEPT"});
    // The way back admits only packets of connections that already exist, so this rule does not
    // let LAN devices open new ones towards the clients.
    bool back = _iptables(
        {}, {"FORWARD", "-i", *lan, "-o", wg, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"});
    if (!(nat && out && back)) warnings.push_back(text("wg.warn_masquerade", {{"iface", *lan}}));
    return warnings;
}

LanAccess LinuxManager::lan_access_status() {
    LanAccess r;
    r.lan_interface = lan_interface();
    // The kernel switch covers the whole machine, so one value answers for both the tunnel and the
    // LAN side.
    bool forwarding = base::trim(run_tool({"sysctl", "-n", "net.ipv4.ip_forward"}).out) == "1";
    r.tunnel_forwarding = forwarding;
    r.lan_forwarding = forwarding;
    // -C only asks and changes nothing. Without a LAN interface or iptables the answer is false,
    // not absent, and the interface is not dereferenced.
    r.nat = r.lan_interface && on_path("iptables") &&
            run_tool({"iptables", "-t", "nat", "-C", "POSTROUTING", "-s", vpn_network(), "-o", *r.lan_interface, "-j",
                      "MASQUERADE"})
                .ok();
    return r;
}

}  // namespace ovrin::wireguard
