#include "tandrel/system/netinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/platform.h"
#include "base/process.h"
#include "lib/testutil.h"

using namespace ovrin::tandrel::netinfo;
using ovrin::base::RunResult;
using ovrin::base::ScopedPlatform;
using ovrin::base::ScriptedRunner;
using ovrin::testing::TempDir;

namespace {
RunResult ok(std::string out) { return RunResult{0, std::move(out), "", false}; }
}  // namespace

TEST(Netinfo, SpeedTexts) {
    struct Case {
        const char* text;
        std::optional<int> mbps;
    } cases[] = {
        {"150 Mbps", 150},     {"1 Gbps", 1000},       {"144.4 MBit/s", 144}, {"866.7 MBit", 867},
        {"10 Kbps", {}},       {"1,5 Gbps", 1500},     {"1.000 Mbps", 1},     {"", {}},
        {"fast", {}},          {"2.5 Mbps", 2},        {"3.5 Mbps", 4},       {"1.2.3 Mbps", {}},
        {"0 Mbps", {}},        {"10gb", 10000},        {"54 mb/s", 54},       {"Speed: 100 b/s", 100},
        {"2500 Kbps", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(speed_to_mbps(c.text), c.mbps) << c.text;
}

TEST(Netinfo, KindsFromNames) {
    struct Case {
        const char* name;
        const char* kind;
    } cases[] = {
        {"wlan0", WIFI},       {"Wi-Fi", WIFI},         {"wlp2s0", WIFI},    {"AirPort", WIFI},
        {"Conexión de red inalámbrica", WIFI},          {"INALÁMBRICA", WIFI},
        {"eth0", ETHERNET},    {"enp3s0", ETHERNET},    {"Ethernet 2", ETHERNET}, {"en0", ETHERNET},
        {"br0", OTHER},        {"tun0", OTHER},         {"", OTHER},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_from_name(c.name), c.kind) << c.name;
}

TEST(Netinfo, PickDefault) {
    using Routes = std::vector<std::pair<std::string, int>>;
    struct Case {
        Routes routes;
        std::optional<std::string> chosen;
    } cases[] = {
        {{}, {}},
        {{{"Wi-Fi", 0}, {"Ethernet", 0}}, "Ethernet"},
        {{{"Ethernet", 35}, {"Wi-Fi", 25}}, "Wi-Fi"},
        {{{"tun0", 5}, {"br0", 5}}, "tun0"},
        {{{"wlan0", 600}, {"eth0", 100}, {"eth1", 100}}, "eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_default(c.routes), c.chosen);
}

TEST(Netinfo, DefaultInterfacePerSystem) {
    struct Case {
        const char* system;
        std::vector<std::string> tool;
        RunResult answer;
        std::optional<std::string> dev;
    } cases[] = {
        {"Linux", {"ip", "route", "show", "default"}, ok("default via 10.0.0.1 dev eth0 proto dhcp metric 100\n"),
         "eth0"},
        {"Linux", {"ip", "route", "show", "default"}, ok(""), {}},
        {"Darwin", {"route", "-n", "get", "default"},
         ok("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en1\n"), "en1"},
        {"Darwin", {"route", "-n", "get", "default"}, ok("route: writing to routing socket: not in table\n"), {}},
        {"Windows", {"powershell"}, ok("Wi-Fi|0\r\nEthernet|0\r\n|5\r\n"), "Ethernet"},
        {"Windows", {"powershell"}, ok("Ethernet|35\nWi-Fi|25\n"), "Wi-Fi"},
        {"Windows", {"powershell"}, ok("VPN|lots\nWi-Fi|\n"), "Wi-Fi"},  // unreadable metric 9999, empty 0
        {"Windows", {"powershell"}, RunResult{1, "Ethernet|0\n", "", false}, {}},
    };
    for (const auto& c : cases) {
        ScopedPlatform p(c.system);
        ScriptedRunner runner;
        runner.on(c.tool, c.answer);
        EXPECT_EQ(default_interface(), c.dev) << c.system << " " << c.answer.out;
    }
    ScriptedRunner none;  // the tool cannot be started
    EXPECT_EQ(default_interface(), std::nullopt);
}

TEST(Netinfo, WindowsScriptsAreRunQuietly) {
    ScopedPlatform p("Windows");
    ScriptedRunner runner;
    runner.on({"powershell"}, ok("Bob's LAN|0\n"));
    link_info();
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 4),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_NE(calls[1][4].find("Get-NetAdapter -Name 'Bob''s LAN'"), std::string::npos) << calls[1][4];
}

namespace {

// A sysfs tree and scripted tools around one default route.
struct LinkFixture {
    TempDir dir;
    ScriptedRunner runner;
    fs::path old_root;
    StatsSpeed old_stats;
    std::optional<int> stats_answer;
    LinkFixture() {
        old_root = set_sys_root(dir / "sys");
        old_stats = set_stats_speed([this](const std::string&) { return stats_answer; });
    }
    ~LinkFixture() {
        set_sys_root(old_root);
        set_stats_speed(old_stats);
    }
    void route(const std::string& dev) {
        runner.on({"ip", "route", "show", "default"}, ok("default via 192.0.2.1 dev " + dev + " metric 600\n"));
    }
    void iface(const std::string& dev, const char* speed, bool wireless = false) {
        dir.write("sys/class/net/" + dev + "/operstate", "up\n");
        if (speed) dir.write("sys/class/net/" + dev + "/speed", speed);
        if (wireless) fs::create_directories(dir / "sys/class/net" / dev / "wireless");
    }
};

}  // namespace

TEST(LinkInfo, LinuxLinks) {
    struct Case {
        const char* dev;
        const char* speed_file;
        bool wireless;
        const char* iw;
        std::optional<int> stats;
        const char* expected;
    } cases[] = {
        {"eth0", "1000\n", false, nullptr, {}, R"("eth0","label":"eth0","kind":"ethernet","speed_mbps":1000,"suggest_ethernet":false})"},
        {"br0", nullptr, false, nullptr, {}, R"("br0","label":"br0","kind":"ethernet","speed_mbps":null,"suggest_ethernet":false})"},
        {"eth1", "-1\n", false, nullptr, 2500, R"("eth1","label":"eth1","kind":"ethernet","speed_mbps":2500,"suggest_ethernet":false})"},
        {"wlan0", nullptr, true, "Connected to 00:11:22:33:44:55 (on wlan0)\n\ttx bitrate: 866.7 MBit/s VHT-MCS 9\n", {},
         R"("wlan0","label":"wlan0","kind":"wifi","speed_mbps":867,"suggest_ethernet":true})"},
        {"wlp3s0", nullptr, false, "Not connected.\n", {}, R"("wlp3s0","label":"wlp3s0","kind":"wifi","speed_mbps":null,"suggest_ethernet":true})"},
        {"wwan0", nullptr, false, nullptr, {}, R"("wwan0","label":"wwan0","kind":"other","speed_mbps":null,"suggest_ethernet":false})"},
    };
    for (const auto& c : cases) {
        LinkFixture f;
        f.route(c.dev);
        if (std::string(c.dev) != "wwan0") f.iface(c.dev, c.speed_file, c.wireless);
        if (std::string(c.dev) == "wlp3s0") fs::create_directories(f.dir / "sys/class/net/wlp3s0/phy80211");
        if (c.iw) f.runner.on({"iw", "dev", c.dev, "link"}, ok(c.iw));
        f.stats_answer = c.stats;
        EXPECT_EQ(to_json(link_info()).dump(), std::string(R"({"interface":)") + c.expected);
    }
}

TEST(LinkInfo, NoDefaultRouteGivesTheEmptyRecord) {
    LinkFixture f;
    f.runner.on({"ip", "route", "show", "default"}, ok(""));
    EXPECT_EQ(to_json(link_info()).dump(),
              R"({"interface":null,"label":null,"kind":"other","speed_mbps":null,"suggest_ethernet":false})");
}

TEST(LinkInfo, WindowsAdapters) {
    struct Case {
        const char* alias;
        const char* adapter;
        const char* kind;
        std::optional<int> speed;
    } cases[] = {
        {"Wi-Fi", "866.7 Mbps|Native 802.11", WIFI, 867},
        {"Conexión de red inalámbrica", "72 Mbps|", WIFI, 72},
        {"Ethernet", "1 Gbps|802.3", ETHERNET, 1000},
        {"Red 3", "10 Gbps|Unspecified", OTHER, 10000},
        {"Red 4", "", OTHER, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedPlatform p("Windows");
        LinkFixture f;
        f.runner.on({"powershell"}, [&](const ovrin::base::Command& cmd) {
            if (cmd.argv[4].find("Get-NetRoute") != std::string::npos) return ok(std::string(c.alias) + "|10\n");
            return ok(c.adapter);
        });
        LinkInfo link = link_info();
        EXPECT_EQ(link.interface, c.alias);
        EXPECT_EQ(link.label, c.alias);
        EXPECT_EQ(link.kind, c.kind) << c.alias;
        EXPECT_EQ(link.speed_mbps, c.speed) << c.alias;
        EXPECT_EQ(link.suggest_ethernet, link.kind == WIFI);
    }
}

TEST(LinkInfo, MacHardwarePorts) {
    const char* ports =
        "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: aa:bb\n\n"
        "Hardware Port: Thunderbolt Ethernet\nDevice: en10\nEthernet Address: cc:dd\n\n"
        "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\n";
    struct Case {
        const char* dev;
        const char* ifconfig;
        std::optional<std::string> label;
        const char* kind;
        std::optional<int> speed;
    } cases[] = {
        {"en10", "en10: flags=8863<UP>\n\tmedia: autoselect (1000baseT <full-duplex>)\n\tstatus: active\n",
         "Thunderbolt Ethernet", ETHERNET, 1000},
        {"en0", "en0: flags=8863<UP>\n\tmedia: autoselect\n\tstatus: active\n", "Wi-Fi", WIFI, std::nullopt},
        {"bridge0", "bridge0: flags=8863<UP>\n", "Thunderbolt Bridge", OTHER, std::nullopt},
        {"utun3", "", "utun3", OTHER, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedPlatform p("Darwin");
        LinkFixture f;
        f.runner.on({"route", "-n", "get", "default"}, ok(std::string("  interface: ") + c.dev + "\n"));
        f.runner.on({"networksetup", "-listallhardwareports"}, ok(ports));
        f.runner.on({"ifconfig", c.dev}, ok(c.ifconfig));
        LinkInfo link = link_info();
        EXPECT_EQ(link.label, c.label) << c.dev;
        EXPECT_EQ(link.kind, c.kind) << c.dev;
        EXPECT_EQ(link.speed_mbps, c.speed) << c.dev;
    }
}

// Run by the namespace integration test with the expected answer in the
// environment; skipped otherwise.
TEST(LinkInfoLive, MatchesTheNamespace) {
    const char* dev = std::getenv("OVRIN_EXPECT_LINK_DEV");
    if (!dev) GTEST_SKIP() << "only inside the namespace test";
    LinkInfo link = link_info();
    std::cout << "link_info: " << to_json(link).dump() << "\n";
    if (!*dev) {
        EXPECT_EQ(to_json(link), to_json(LinkInfo{}));
        return;
    }
    EXPECT_EQ(link.interface, dev);
    EXPECT_EQ(link.kind, ETHERNET);
    EXPECT_FALSE(link.suggest_ethernet);
    if (const char* speed = std::getenv("OVRIN_EXPECT_LINK_SPEED"); speed && *speed) {
        EXPECT_EQ(link.speed_mbps, std::atoi(speed));
    }
}
