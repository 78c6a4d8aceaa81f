// The network link the server really uses: the interface of the default route,
// whether it is wired, wireless or other, and its speed. A server on Wi-Fi slows
// every client, so the record also says when a cable should be suggested.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::tandrel::netinfo {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* ETHERNET = "ethernet";
inline constexpr const char* WIFI = "wifi";
inline constexpr const char* OTHER = "other";

struct LinkInfo {
    std::optional<std::string> interface;  // system name (adapter alias on Windows)
    std::optional<std::string> label;      // name to show (macOS hardware port, else the interface)
    std::string kind = OTHER;
    std::optional<int> speed_mbps;
    bool suggest_ethernet = false;          // exactly when kind is wifi
};

// {"interface", "label", "kind", "speed_mbps", "suggest_ethernet"} in that
// order; unknown values are null.
ojson to_json(const LinkInfo& link);

// Never fails; with no default route: no interface, kind "other".
LinkInfo link_info();
std::optional<std::string> default_interface();

// "wifi" when a Wi-Fi hint occurs in the lower-cased name, else "ethernet" for
// an Ethernet hint, else "other".
std::string kind_from_name(std::string_view name);
// "150 Mbps" → 150, "1 Gbps" → 1000, "1,5 Gbps" → 1500, "10 Kbps" → nullopt.
std::optional<int> speed_to_mbps(std::string_view text);
// Lowest metric wins; among equal metrics wired names go first; ties keep order.
std::optional<std::string> pick_default(const std::vector<std::pair<std::string, int>>& routes);

// Test seams: the sysfs root (default "/sys") and the interface statistics used
// when no other source knows the speed. Each returns the previous value.
fs::path set_sys_root(fs::path root);
using StatsSpeed = std::function<std::optional<int>(const std::string& dev)>;
StatsSpeed set_stats_speed(StatsSpeed fn);

}  // namespace ovrin::tandrel::netinfo
