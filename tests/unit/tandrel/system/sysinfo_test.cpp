/*
 * Checks the system information report: the wording of sizes and up times, the choice of the
 * processor temperature, and the assembled result of system_info. The report reads a temporary
 * tree laid out like /proc and /sys and takes its public address from a stub, so load, memory and
 * temperatures have exact expected values. Disk use and the OS name come from the host and are
 * matched by pattern. Tests remove or overwrite single files to see which figures drop out or fall
 * back.
 */
#include "tandrel/system/sysinfo.h"

#include <gtest/gtest.h>

#include <regex>

#include "lib/testutil.h"

using namespace ovrin::tandrel::sysinfo;
using ovrin::testing::TempDir;

namespace {
const ovrin::tandrel::config::Settings none;  // the figures do not depend on settings
}  // namespace

TEST(SysinfoText, ShortSizes) {
    // Below 1024 the count is printed whole; above, it is divided by 1024 per unit and given one
    // decimal. 250059350016 / 2^30 is about 232.89, hence "232.9G".
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},          {500, "500B"},           {1023, "1023B"},          {1024, "1.0K"},
        {1536, "1.5K"},     {8589934592ULL, "8.0G"}, {250059350016ULL, "232.9G"},
        {1ULL << 40, "1.0T"}, {1023ULL << 40, "1023.0T"}, {1ULL << 50, "1.0P"}, {3ULL << 50, "3.0P"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_size(c.bytes), c.text) << c.bytes;
}

TEST(SysinfoText, UpTimes) {
    // Leftover seconds are cut, not rounded: 3599 s gives "0:59". 25 h 5 min 30 s is one day plus
    // 1:05, and the word stays "days" even for one.
    struct Case {
        uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"}, {59 * 60 + 59, "0:59"}, {4 * 3600 + 7 * 60, "4:07"},
        {86400, "1 days, 0:00"}, {25 * 3600 + 5 * 60 + 30, "1 days, 1:05"}, {3 * 86400 + 4 * 3600 + 7 * 60, "3 days, 4:07"},
    };
    for (const auto& c : cases) EXPECT_EQ(uptime_text(c.seconds), c.text) << c.seconds;
}

TEST(SysinfoSensors, DriverPreferenceThenFirstAnyReading) {
    // Preference goes by driver name, not position: coretemp wins though k10temp comes first.
    // Within a group the first reading counts, not the highest (55, not 60), and a preferred
    // driver without readings is passed over.
    struct Case {
        SensorGroups groups;
        std::optional<double> expected;
    } cases[] = {
        {{{"acpitz", {41.0, 30.0}}}, 41.0},
        {{{"acpitz", {41.0}}, {"nvme", {35.0}}, {"coretemp", {55.0, 60.0}}}, 55.0},
        {{{"k10temp", {50.0}}, {"coretemp", {57.0}}}, 57.0},
        {{{"cpu-thermal", {44.0}}, {"soc_thermal", {47.0}}}, 47.0},
        {{{"coretemp", {}}, {"acpitz", {39.0}}}, 39.0},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_temperature(c.groups), c.expected);
}

namespace {

// A /proc and /sys of a small board.
struct Fixture {
    TempDir dir;
    Sources src;
    Fixture() {
        src.proc = dir / "proc";
        src.sys = dir / "sys";
        src.disk = dir.path();
        src.public_ip = [] { return std::optional<std::string>("203.0.113.9"); };
        dir.write("proc/loadavg", "0.42 0.35 0.30 1/123 4567\n");
        dir.write("proc/uptime", "273999.53 1000.00\n");
        dir.write("proc/meminfo", "MemTotal:        8073696 kB\nMemFree:  1000 kB\nMemAvailable:    5086428 kB\n");
    }
};

}  // namespace

TEST(SystemInfo, FiguresInOrderFromFixtureTrees) {
    Fixture f;
    f.dir.write("sys/class/hwmon/hwmon0/name", "acpitz\n");
    f.dir.write("sys/class/hwmon/hwmon0/temp1_input", "27800\n");
    f.dir.write("sys/class/hwmon/hwmon1/name", "coretemp\n");
    // temp2 is written before temp1, yet temp1 must be the reading used: 47600 thousandths is
    // 47.6, shown as 48. The 99 degrees of the thermal zone must not appear while hwmon has
    // readings.
    f.dir.write("sys/class/hwmon/hwmon1/temp2_input", "51000\n");
    f.dir.write("sys/class/hwmon/hwmon1/temp1_input", "47600\n");
    f.dir.write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    f.dir.write("sys/class/thermal/thermal_zone0/temp", "99000\n");
    ojson info = system_info(std::nullopt, none, f.src);
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"System load", "Up time", "Memory usage", "CPU temp", "Usage of /",
                                               "IP", "OS"}));
    EXPECT_EQ(info["System load"], "0.42, 0.35, 0.30");
    // 273999 s less 3 days (259200) leaves 14799 s, which is 4 h 6 min and a cut 39 s.
    EXPECT_EQ(info["Up time"], "3 days, 4:06");
    // Used memory is the total less MemAvailable: 2987268 of 8073696 kB is 37%. Counting from
    // MemFree would give nearly 100%.
    EXPECT_EQ(info["Memory usage"], "37% of 7.7G");
    EXPECT_EQ(info["CPU temp"], "48\u00b0C");
    EXPECT_TRUE(std::regex_match(info["Usage of /"].get<std::string>(), std::regex("[0-9]+% of [0-9]+\\.[0-9][BKMGTP]")))
        << info["Usage of /"];
    EXPECT_EQ(info["IP"], "203.0.113.9");
    EXPECT_TRUE(std::regex_match(info["OS"].get<std::string>(), std::regex("Linux .+")));
}

TEST(SystemInfo, ThermalZonesWhenNoHwmonAndAnEmptyAddressMeansNoLookup) {
    Fixture f;
    f.dir.write("sys/class/thermal/thermal_zone1/type", "cpu-thermal\n");
    f.dir.write("sys/class/thermal/thermal_zone1/temp", "44500\n");
    f.dir.write("sys/class/thermal/thermal_zone0/type", "acpitz\n");
    f.dir.write("sys/class/thermal/thermal_zone0/temp", "30000\n");
    bool asked = false;
    f.src.public_ip = [&] {
        asked = true;
        return std::optional<std::string>("198.51.100.1");
    };
    // An empty address differs from nullopt: nullopt calls the lookup, while an empty string gives
    // "N/A" without calling it.
    ojson info = system_info(std::string(), none, f.src);
    EXPECT_EQ(info["CPU temp"], "44\u00b0C");  // 44.5 rounds to even
    EXPECT_EQ(info["IP"], "N/A");
    EXPECT_FALSE(asked);
}

TEST(SystemInfo, UnreadableFiguresAreLeftOut) {
    Fixture f;
    fs::remove(f.src.proc / "uptime");
    f.dir.write("proc/meminfo", "garbage\n");
    f.src.disk = f.dir / "no-such-disk";
    f.src.public_ip = [] { return std::optional<std::string>(); };
    ojson info = system_info(std::nullopt, none, f.src);
    EXPECT_FALSE(info.contains("Up time"));
    EXPECT_FALSE(info.contains("Memory usage"));
    EXPECT_FALSE(info.contains("CPU temp"));
    EXPECT_FALSE(info.contains("Usage of /"));
    // Unlike the other figures, an address that cannot be found keeps its key.
    EXPECT_EQ(info["IP"], "N/A");
    EXPECT_TRUE(info.contains("OS"));

    fs::remove_all(f.src.proc);  // no statistics at all: only IP and OS
    ojson bare = system_info(std::string("192.0.2.7"), none, f.src);
    // The OS value is taken from the answer itself, so this compares the set and order of the keys
    // and the given address.
    EXPECT_EQ(bare.dump(), (ojson{{"IP", "192.0.2.7"}, {"OS", bare["OS"]}}).dump());
}

TEST(SystemInfo, ProcessorUseWhenThereAreNoLoadAverages) {
    Fixture f;
    fs::remove(f.src.proc / "loadavg");
    // Load falls back to the change in processor counters between two calls, so the first has
    // nothing to compare with and gives 0%. By the second, the total has grown from 1000 to 1100
    // and idle from 800 to 850: 50 of 100 ticks were busy.
    f.dir.write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    EXPECT_EQ(system_info(std::string(), none, f.src)["System load"], "0%");  // first reading
    f.dir.write("proc/stat", "cpu  150 0 100 850 0 0 0 0 0 0\n");
    EXPECT_EQ(system_info(std::string(), none, f.src)["System load"], "50%");
}
