/*
 * Reads figures about the machine from text files under the proc and sys roots and from the file
 * system, and gathers them in an ordered JSON object. system_info() asks one reader after another;
 * a reader that fails answers nullopt and its key is left out, while "IP" falls back to "N/A".
 * Temperatures pass through read_sensors(), which groups them by name, and cpu_temperature(),
 * which picks one. The figures are read afresh on each call, but cpu_use() also remembers its last
 * counters, under a mutex.
 */
#include "tandrel/system/sysinfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/numbers.h"
#include "base/system_info.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"

namespace ovrin::tandrel::sysinfo {

namespace {

// Drivers that measure the processor itself, best first.
const char* const PREFERRED[] = {"cpu_thermal", "coretemp", "k10temp", "soc_thermal", "cpu-thermal"};

// `f` must hold exactly one conversion, for a double. snprintf cuts a longer result at 63
// characters rather than overrun the buffer.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Shares as psutil gives them (one decimal), written as whole numbers.
std::string percent_text(double share) {
    // Rounding twice can differ from rounding once: 13.46 becomes 13.5 and then "14%". An exact
    // half goes to the even number, so 12.46 becomes 12.5 and then "12%".
    double one_decimal = std::round(share * 10.0) / 10.0;
    return fmt("%.0f", one_decimal) + "%";
}

// The first word of a /proc line as a number ("123.45 678.9", " 16318600 kB").
std::optional<double> to_double(const std::string& s) {
    size_t start = s.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    size_t end = s.find_first_of(" \t\n", start);
    // As a length, npos means up to the end, for a word with nothing behind it.
    return base::decimal_number(std::string_view(s).substr(start, end == std::string::npos ? end : end - start));
}

// "0.52 0.58 0.59 1/467 1234" gives "0.52, 0.58, 0.59"; the fields after the third are ignored.
// With fewer than three numbers the answer is nullopt, and system_info() turns to cpu_use().
std::optional<std::string> load_averages(const fs::path& proc) {
    auto text = base::read_text(proc / "loadavg");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    double a, b, c;
    if (!(in >> a >> b >> c)) return std::nullopt;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f, %.2f, %.2f", a, b, c);
    return std::string(buf);
}

// Processor use since the previous reading, from the first line of /proc/stat.
std::optional<std::string> cpu_use(const fs::path& proc) {
    // The counters run from boot, so a share needs two readings. The first call for a proc root
    // has nothing to compare with and answers "0%".
    static std::mutex mu;
    static std::map<std::string, std::pair<double, double>> previous;  // per proc root: busy, total
    auto text = base::read_text(proc / "stat");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string label;
    in >> label;
    if (label != "cpu") return std::nullopt;
    // Eight fields at most: the guest times behind them are already part of user time and would
    // count twice. Four are required because the fourth is the idle time.
    std::vector<double> f;
    double x;
    while (f.size() < 8 && in >> x) f.push_back(x);
    if (f.size() < 4) return std::nullopt;
    double total = 0;
    for (double v : f) total += v;
    double idle = f[3] + (f.size() > 4 ? f[4] : 0);  // idle + iowait
    double busy = total - idle;
    std::lock_guard lk(mu);
    auto [it, first] = previous.try_emplace(proc.string(), busy, total);
    double share = 0;
    if (!first) {
        // From busy 100 and total 1000 to busy 150 and total 1200, the share is 50 / 200, or 25%.
        // A total that has not grown leaves 0 and avoids a division by zero; the clamp absorbs
        // counters that step back.
        double dt = total - it->second.second;
        if (dt > 0) share = std::clamp((busy - it->second.first) / dt * 100.0, 0.0, 100.0);
        it->second = {busy, total};
    }
    return percent_text(share);
}

std::optional<std::string> up_time(const fs::path& proc) {
    auto text = base::read_text(proc / "uptime");
    if (!text) return std::nullopt;
    auto secs = to_double(*text);
    if (!secs || *secs < 0) return std::nullopt;
    return uptime_text(static_cast<uint64_t>(*secs));
}

std::optional<std::string> memory(const fs::path& proc) {
    auto text = base::read_text(proc / "meminfo");
    if (!text) return std::nullopt;
    std::map<std::string, double> kb;
    for (const auto& line : base::split_lines(*text)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (auto v = to_double(line.substr(colon + 1))) kb[line.substr(0, colon)] = *v;
    }
    if (!kb.count("MemTotal") || kb["MemTotal"] <= 0) return std::nullopt;
    double total = kb["MemTotal"];
    // Kernels without MemAvailable get an estimate, in which operator[] makes a missing entry
    // count as 0. A total of 16000000 kB with 4000000 available gives "75% of 15.3G".
    double avail = kb.count("MemAvailable") ? kb["MemAvailable"] : kb["MemFree"] + kb["Buffers"] + kb["Cached"];
    double share = (total - avail) / total * 100.0;
    return percent_text(share) + " of " + short_size(static_cast<uint64_t>(total * 1024));
}

std::optional<std::string> disk(const fs::path& root) {
    std::error_code ec;
    const fs::space_info space = fs::space(root, ec);
    if (ec) return std::nullopt;
    double total = static_cast<double>(space.capacity);
    double used = static_cast<double>(space.capacity - space.free);
    double avail = static_cast<double>(space.available);
    // The share is taken of used + available, not of the capacity, which leaves out the blocks
    // reserved for root: capacity 100, free 20 and available 15 give 80 / 95, so "84%".
    if (total <= 0 || used + avail <= 0) return std::nullopt;
    return percent_text(used / (used + avail) * 100.0) + " of " + short_size(static_cast<uint64_t>(total));
}

std::string os_text() {
    return base::system_release();
}

std::optional<double> read_milli(const fs::path& p) {
    auto text = base::read_text(p);
    if (!text) return std::nullopt;
    auto v = to_double(base::trim(*text));
    if (!v) return std::nullopt;
    return *v / 1000.0;
}

// A linear search in a list keeps the groups in order of first appearance, which decides the
// fallback in cpu_temperature().
void add_reading(SensorGroups& groups, const std::string& name, double value) {
    for (auto& [n, values] : groups) {
        if (n == name) {
            values.push_back(value);
            return;
        }
    }
    groups.emplace_back(name, std::vector<double>{value});
}

// A missing or unreadable folder gives an empty list, not an error. Entries come in no fixed
// order, so read_sensors() sorts what it gets.
std::vector<fs::path> children(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (base::starts_with(it->path().filename().string(), prefix)) out.push_back(it->path());
    return out;
}

}  // namespace

std::string short_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + "B";
    double v = static_cast<double>(bytes);
    for (char unit : std::string("KMGT")) {
        v /= 1024.0;
        if (v < 1024.0) return fmt("%.1f", v) + unit;
    }
    // Past tera the value is scaled once more; the largest uint64_t comes out as "16384.0P".
    return fmt("%.1f", v / 1024.0) + "P";
}

// Each remainder drops the larger units: 90300 s leaves 3900 s after one day, so 1 hour, and 300 s
// after whole hours, so 5 minutes, giving "1 days, 1:05".
std::string uptime_text(uint64_t seconds) {
    uint64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes));
    if (days == 0) return buf;
    return std::to_string(days) + " days, " + buf;
}

// hwmon sensors named by their driver; thermal zones by their type, only when
// no hwmon sensor exists (both describe the same chips).
SensorGroups read_sensors(const fs::path& sys_root) {
    SensorGroups groups;
    std::set<std::string> bases;
    for (const auto& hw : children(sys_root / "class" / "hwmon", "hwmon")) {
        for (const fs::path& dir : {hw, hw / "device"}) {
            for (const auto& f : children(dir, "temp")) {
                std::string name = f.filename().string();
                // temp1_input and temp1_max both shorten to temp1, and the set keeps that path
                // once. It sorts paths as text, so hwmon10 comes before hwmon2.
                auto us = name.find('_');
                if (us != std::string::npos) bases.insert((dir / name.substr(0, us)).string());
            }
        }
    }
    for (const auto& base : bases) {
        // The loop variable does not hide the namespace `base`: a name before :: is looked up
        // among namespaces and types, not variables.
        auto value = read_milli(base + "_input");
        auto driver = base::read_text(fs::path(base).parent_path() / "name");
        if (!value || !driver) continue;
        add_reading(groups, base::trim(*driver), *value);
    }
    // Decided by the sensor files found, not by the values read: hwmon sensors that cannot be read
    // still keep the thermal zones out.
    if (!bases.empty()) return groups;
    auto zones = children(sys_root / "class" / "thermal", "thermal_zone");
    std::sort(zones.begin(), zones.end());
    for (const auto& zone : zones) {
        auto value = read_milli(zone / "temp");
        auto type = base::read_text(zone / "type");
        if (!value || !type) continue;
        add_reading(groups, base::trim(*type), *value);
    }
    return groups;
}

// The outer loop runs over PREFERRED, so its ranking beats the order of the groups: with coretemp
// listed before cpu_thermal, cpu_thermal still wins.
std::optional<double> cpu_temperature(const SensorGroups& groups) {
    for (const char* want : PREFERRED)
        for (const auto& [name, values] : groups)
            if (name == want && !values.empty()) return values.front();
    for (const auto& [name, values] : groups)
        if (!values.empty()) return values.front();
    return std::nullopt;
}

ojson system_info(std::optional<std::string> public_ip, const config::Settings& settings) {
    return system_info(std::move(public_ip), settings, Sources{});
}

ojson system_info(std::optional<std::string> public_ip, const config::Settings& settings, const Sources& src) {
    ojson info = ojson::object();
    auto put = [&](const char* key, std::optional<std::string> v) {
        if (v) info[key] = *v;
    };
    std::optional<std::string> load = load_averages(src.proc);
    put("System load", load ? load : cpu_use(src.proc));
    put("Up time", up_time(src.proc));
    put("Memory usage", memory(src.proc));
    if (auto t = cpu_temperature(read_sensors(src.sys))) put("CPU temp", fmt("%.0f", *t) + "\u00b0C");
    put("Usage of /", disk(src.disk));

    // An empty string passed in skips the lookup and ends as "N/A". A lookup that throws a
    // std::exception counts as unknown, so the other figures still go out.
    if (!public_ip) {
        try {
            public_ip = src.public_ip ? src.public_ip() : netutil::get_public_ip(settings);
        } catch (const std::exception&) {
            public_ip.reset();
        }
    }
    info["IP"] = public_ip && !public_ip->empty() ? *public_ip : "N/A";
    info["OS"] = os_text();
    return info;
}

}  // namespace ovrin::tandrel::sysinfo
