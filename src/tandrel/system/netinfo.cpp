#include "tandrel/system/netinfo.h"

#ifdef __linux__
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <regex>

#include "base/files.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"

namespace ovrin::tandrel::netinfo {

namespace {

base::Logger log() { return base::logger("tandrel.netinfo"); }

const char* const WIFI_HINTS[] = {"wi-fi", "wifi", "wlan", "wlp", "airport", "inal\u00e1mbric", "wireless"};
const char* const ETHERNET_HINTS[] = {"ethernet", "eth", "enp", "eno", "ens", "en0", "lan", "cable"};

std::mutex seams_mu;
fs::path& sys_root_ref() {
    static fs::path root = "/sys";
    return root;
}
StatsSpeed& stats_ref() {
    static StatsSpeed fn;
    return fn;
}

fs::path sys_root() {
    std::lock_guard lk(seams_mu);
    return sys_root_ref();
}

// Output of a tool; one that cannot be started counts as exit status 1, no output.
base::RunResult tool(std::vector<std::string> argv) {
    try {
        return base::run(std::move(argv), std::chrono::seconds(15));
    } catch (const base::ProcessError&) {
        base::RunResult r;
        r.code = 1;
        return r;
    }
}

std::string powershell(const std::string& script) {
    base::RunResult r = tool({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
    return r.ok() ? base::trim(r.out) : "";
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Lower case, including the accented capitals of Latin-1 (adapter names such as
// "Conexión de red INALÁMBRICA").
std::string lower_name(std::string_view s) {
    std::string out = base::lower(s);
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        auto b = static_cast<unsigned char>(out[i + 1]);
        if (static_cast<unsigned char>(out[i]) == 0xC3 && b >= 0x80 && b <= 0x9E && b != 0x97) {
            out[i + 1] = static_cast<char>(b + 0x20);
            ++i;
        }
    }
    return out;
}

struct Details {
    std::optional<std::string> label;
    std::optional<std::string> kind;
    std::optional<int> speed;
};

Details windows_link(const std::string& alias) {
    std::string out = powershell("$a = Get-NetAdapter -Name " + base::powershell_quoted(alias) +
                                 " -ErrorAction SilentlyContinue; if ($a) { '{0}|{1}' -f $a.LinkSpeed, "
                                 "$a.PhysicalMediaType }");
    auto bar = out.find('|');
    std::string speed = out.substr(0, bar);
    std::string media = bar == std::string::npos ? "" : lower_name(out.substr(bar + 1));
    Details d;
    if (media.find("802.11") != std::string::npos || media.find("wireless") != std::string::npos) d.kind = WIFI;
    else if (media.find("802.3") != std::string::npos || media.find("ethernet") != std::string::npos) d.kind = ETHERNET;
    else d.kind = kind_from_name(alias);
    d.speed = speed_to_mbps(speed);
    return d;
}

std::optional<int> iw_bitrate(const std::string& dev) {
    base::RunResult r = tool({"iw", "dev", dev, "link"});
    static const std::regex re("tx bitrate:\\s*([0-9.]+)\\s*(\\S*)");
    std::smatch m;
    if (!std::regex_search(r.out, m, re)) return std::nullopt;
    return speed_to_mbps(m[1].str() + " " + m[2].str());
}

Details linux_link(const std::string& dev) {
    fs::path dir = sys_root() / "class" / "net" / dev;
    std::error_code ec;
    Details d;
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) d.kind = WIFI;
    else if (fs::is_directory(dir, ec) && !base::starts_with(dev, "wl") && !base::starts_with(dev, "ww"))
        d.kind = ETHERNET;
    else d.kind = kind_from_name(dev);
    if (auto text = base::read_text(dir / "speed")) {
        if (auto v = base::whole_number<int>(base::trim(*text)); v && *v > 0) d.speed = *v;
    }
    if (!d.speed && d.kind == WIFI) d.speed = iw_bitrate(dev);
    return d;
}

Details mac_link(const std::string& dev) {
    Details d;
    std::optional<std::string> port;
    for (const auto& raw : base::split_lines(tool({"networksetup", "-listallhardwareports"}).out)) {
        std::string line = base::trim(raw);
        if (base::starts_with(line, "Hardware Port:")) {
            port = base::trim(line.substr(std::strlen("Hardware Port:")));
        } else if (base::starts_with(line, "Device:") && base::trim(line.substr(std::strlen("Device:"))) == dev) {
            d.label = port;
            break;
        }
    }
    d.kind = kind_from_name(d.label ? *d.label : dev);
    static const std::regex media("media:.*?\\((\\d+)base", std::regex::icase);
    for (const auto& line : base::split_lines(tool({"ifconfig", dev}).out)) {
        std::smatch m;
        if (std::regex_search(line, m, media)) {
            if (auto speed = base::whole_number<int>(m[1].str())) d.speed = *speed;
            break;
        }
    }
    return d;
}

// The kernel's own figure for the link (the ethtool query), when it knows one.
std::optional<int> system_stats_speed([[maybe_unused]] const std::string& dev) {
#ifndef __linux__
    return std::nullopt;
#else
    if (dev.size() >= IFNAMSIZ) return std::nullopt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    struct ethtool_cmd cmd {};
    cmd.cmd = ETHTOOL_GSET;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
    ifr.ifr_data = reinterpret_cast<char*>(&cmd);
    int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    uint32_t speed = ethtool_cmd_speed(&cmd);
    if (speed == 0 || speed == static_cast<uint32_t>(SPEED_UNKNOWN) || speed > 10'000'000) return std::nullopt;
    return static_cast<int>(speed);
#endif
}

std::optional<int> stats_speed(const std::string& dev) {
    StatsSpeed fn;
    {
        std::lock_guard lk(seams_mu);
        fn = stats_ref();
    }
    auto v = fn ? fn(dev) : system_stats_speed(dev);
    if (v && *v > 0) return v;
    return std::nullopt;
}

template <class T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

fs::path set_sys_root(fs::path root) {
    std::lock_guard lk(seams_mu);
    fs::path old = sys_root_ref();
    sys_root_ref() = root.empty() ? fs::path("/sys") : std::move(root);
    return old;
}

StatsSpeed set_stats_speed(StatsSpeed fn) {
    std::lock_guard lk(seams_mu);
    StatsSpeed old = std::move(stats_ref());
    stats_ref() = std::move(fn);
    return old;
}

ojson to_json(const LinkInfo& link) {
    return ojson{{"interface", or_null(link.interface)},
                 {"label", or_null(link.label)},
                 {"kind", link.kind},
                 {"speed_mbps", or_null(link.speed_mbps)},
                 {"suggest_ethernet", link.suggest_ethernet}};
}

std::string kind_from_name(std::string_view name) {
    std::string n = lower_name(name);
    for (const char* h : WIFI_HINTS)
        if (n.find(h) != std::string::npos) return WIFI;
    for (const char* h : ETHERNET_HINTS)
        if (n.find(h) != std::string::npos) return ETHERNET;
    return OTHER;
}

std::optional<int> speed_to_mbps(std::string_view text) {
    if (text.empty()) return std::nullopt;
    static const std::regex re("([0-9.,]+)\\s*([GMK]?)b", std::regex::icase);
    std::string s(text);
    std::smatch m;
    if (!std::regex_search(s, m, re)) return std::nullopt;
    std::string number = m[1].str();
    std::replace(number.begin(), number.end(), ',', '.');
    auto parsed = base::decimal_number(number);
    if (!parsed) return std::nullopt;
    double v = *parsed;
    std::string unit = base::upper(m[2].str());
    if (unit == "G") v *= 1000;
    else if (unit == "K") v *= 0.001;
    double r = std::nearbyint(v);  // halves to the even neighbour
    if (r == 0 || !std::isfinite(r) || r > 1e9) return std::nullopt;
    return static_cast<int>(r);
}

std::optional<std::string> pick_default(const std::vector<std::pair<std::string, int>>& routes) {
    if (routes.empty()) return std::nullopt;
    auto sorted = routes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        bool wa = kind_from_name(a.first) == ETHERNET, wb = kind_from_name(b.first) == ETHERNET;
        return a.second != b.second ? a.second < b.second : (wa && !wb);
    });
    return sorted.front().first;
}

std::optional<std::string> default_interface() {
    if (base::is_windows()) {
        std::string out = powershell(
            "Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | ForEach-Object { $i = "
            "Get-NetIPInterface -InterfaceIndex $_.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue; "
            "'{0}|{1}' -f $_.InterfaceAlias, ($_.RouteMetric + $i.InterfaceMetric) }");
        std::vector<std::pair<std::string, int>> routes;
        for (const auto& raw : base::split_lines(out)) {
            std::string line = base::trim(raw);
            auto bar = line.rfind('|');
            std::string alias = base::trim(line.substr(0, bar));
            std::string metric = bar == std::string::npos ? "" : base::trim(line.substr(bar + 1));
            if (alias.empty()) continue;
            int m = metric.empty() ? 0 : base::whole_number<int>(metric).value_or(9999);
            routes.emplace_back(alias, m);
        }
        return pick_default(routes);
    }
    if (base::is_mac()) {
        for (const auto& raw : base::split_lines(tool({"route", "-n", "get", "default"}).out)) {
            std::string line = base::trim(raw);
            if (!base::starts_with(line, "interface:")) continue;
            auto w = words(line.substr(std::strlen("interface:")));
            if (!w.empty()) return w.front();
        }
        return std::nullopt;
    }
    auto w = words(tool({"ip", "route", "show", "default"}).out);
    auto dev = std::find(w.begin(), w.end(), "dev");
    if (dev == w.end() || dev + 1 == w.end()) return std::nullopt;
    return *(dev + 1);
}

LinkInfo link_info() {
    LinkInfo link;
    std::optional<std::string> dev = default_interface();
    if (!dev) return link;
    Details d;
    try {
        if (base::is_windows()) d = windows_link(*dev);
        else if (base::is_mac()) d = mac_link(*dev);
        else d = linux_link(*dev);
    } catch (const std::exception& e) {
        log()->warn("could not read link info for {}: {}", *dev, e.what());
        d = Details{};
        d.kind = kind_from_name(*dev);
    }
    if (!d.speed) d.speed = stats_speed(*dev);
    link.interface = dev;
    link.label = d.label ? d.label : dev;
    link.kind = d.kind ? *d.kind : OTHER;
    link.speed_mbps = d.speed;
    link.suggest_ethernet = link.kind == WIFI;
    return link;
}

}  // namespace ovrin::tandrel::netinfo
