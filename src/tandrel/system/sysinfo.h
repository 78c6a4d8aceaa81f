// The `system` member of the status message: human-readable figures about this
// machine under the keys the backend already knows from the earlier devices.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::sysinfo {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

using PublicIpLookup = std::function<std::optional<std::string>()>;

// Where the figures come from; tests point the roots at small fixture trees.
struct Sources {
    fs::path proc = "/proc";
    fs::path sys = "/sys";
    fs::path disk = "/";        // the system disk
    PublicIpLookup public_ip;   // empty: the echo services of the settings
};

// Members in order, those that cannot be read left out: "System load", "Up time",
// "Memory usage", "CPU temp", "Usage of /", then "IP" ("N/A" when unknown) and
// "OS", always present. A public address passed in (even empty) means no
// lookup; otherwise it is asked of the public-address services of `settings`
// (which may take several seconds).
ojson system_info(std::optional<std::string> public_ip = std::nullopt,
                  const config::Settings& settings = config::Settings());
ojson system_info(std::optional<std::string> public_ip, const config::Settings& settings, const Sources& sources);

// "500B", "1.5K", "8.0G", ... "1.0P".
std::string short_size(uint64_t bytes);
// "0:59", "1 days, 1:05".
std::string uptime_text(uint64_t seconds);

// Temperature sensors by driver name, in the order the system lists them.
using SensorGroups = std::vector<std::pair<std::string, std::vector<double>>>;
SensorGroups read_sensors(const fs::path& sys_root);
// The processor's reading: the first preferred driver with a reading, else the
// first reading of any group.
std::optional<double> cpu_temperature(const SensorGroups& groups);

}  // namespace ovrin::tandrel::sysinfo
