#include "shell/wireguard/linux.h"

#include <algorithm>
#include <functional>

#include "fixture.h"

namespace ovrin::wireguard::test {
namespace {

using testing::read_file;

// Base state for the tests below: tools present, a server .conf in the data folder, tunnel down.
// Tests change one thing at a time from here, and some loops call SetUp again to come back to it.
class Linux : public Machine {
protected:
    // The failing answer to `wg show` is what makes the manager see the tunnel as down. It is
    // keyed without an interface name, while tunnel_up() answers the longer `wg show wg-server`,
    // so a test can raise the tunnel on top of this default.
    void SetUp() override {
        Machine::SetUp();
        installed({"wg", "wg-quick", "systemctl", "iptables", "sysctl", "ip"});
        tmp.write("data/wg-server.conf", "[Interface]\n");
        systemd_is_init();
        run.on({"wg", "show"}, fails(1, "", "Unable to access interface: No such device\n"));
        run.on({"systemctl"}, ok());
        run.on({"wg-quick"}, ok());
    }
    // The folder run/systemd/system marks systemd as the running init. With it the manager uses
    // systemctl, and without it wg-quick, even when systemctl is installed.
    void systemd_is_init() const { fs::create_directories(root() / "run" / "systemd" / "system"); }
    // `wg show` answers as for a tunnel that is up.
    void tunnel_up() { run.on({"wg", "show", "wg-server"}, ok("interface: wg-server\n  listening port: 51820\n\n")); }

    // Gives the error text of a start, or an empty string when nothing was thrown. An exception of
    // another type is not caught here, so it fails the test instead of passing for an ordinary
    // start error.
    std::string start_error(Rights<LinuxManager>& m) {
        try {
            m.start_server();
        } catch (const WireGuardError& e) {
            return e.what();
        }
        return "";
    }

    Rights<LinuxManager> m{config()};
};

TEST_F(Linux, StartThroughSystemdLinksTheConfIntoEtc) {
    m.start_server();
    // The whole list is compared, so the order counts too: the manager first asks whether the
    // tunnel is up, then enables the unit. `enable --now` both starts it and makes it start at
    // boot.
    EXPECT_EQ(run.calls(), (std::vector<Argv>{{"wg", "show", "wg-server"},
                                              {"systemctl", "enable", "--now", "wg-quick@wg-server"}}));
    // ASSERT rather than EXPECT, because read_symlink throws on something that is not a link.
    ASSERT_TRUE(fs::is_symlink(etc_link()));
    EXPECT_EQ(fs::read_symlink(etc_link()), conf());
}

// Whatever stands at the link's place, a start must leave a link to the manager's own .conf there.
// The broken link matters because an existence check that follows links would report nothing
// there, and creating the new link would then fail.
TEST_F(Linux, WhatIsInEtcBeforeTheStart) {
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a regular file", [&] { tmp.write("root/etc/wireguard/wg-server.conf", "old server\n"); }},
        {"a broken link", [&] { fs::create_symlink(tmp / "gone.conf", etc_link()); }},
        {"a link elsewhere", [&] { fs::create_symlink(tmp.write("other.conf", "x"), etc_link()); }},
        {"nothing", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This removes the systemd marker along with the old etc, so the marker is made again
        // next. Without it the start would go through wg-quick, which makes no link.
        fs::remove_all(root());
        systemd_is_init();
        // The cases that create a link need the parent folder to exist already; create_symlink
        // does not make it.
        fs::create_directories(etc_link().parent_path());
        c.make();
        m.start_server();
        ASSERT_TRUE(fs::is_symlink(etc_link()));
        EXPECT_EQ(fs::read_symlink(etc_link()), conf());
    }
    // Already the right link: left alone.
    struct stat before {}, after {};
    ::lstat(etc_link().c_str(), &before);
    // lstat describes the link itself and not the .conf it points to. The same inode number before
    // and after this second start is the sign that the link was kept and not replaced.
    m.start_server();
    ::lstat(etc_link().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Linux, EtcWireguardIsCreatedOwnerOnly) {
    m.start_server();
    // 0700 gives the owner full access and group and others none. The folder does not exist before
    // the start, so the mode comes from the manager creating it.
    EXPECT_EQ(testing::file_mode(root() / "etc" / "wireguard"), 0700u);
}

// With the name ../resolv the link would land on etc/wireguard/../resolv.conf, which is
// etc/resolv.conf. As a start replaces a regular file at the link's place, accepting the name
// would destroy the system's file.
TEST_F(Linux, AnInterfaceNameThatLeavesEtcWireguardIsRefused) {
    tmp.write("root/etc/resolv.conf", "nameserver 1.1.1.1\n");
    Rights<LinuxManager> bad(config("interface_name = ../resolv\n"));
    tmp.write("data/../resolv.conf", "[Interface]\n");  // the .conf it would start
    // The tunnel has to look down here, and the .conf written above has to exist; otherwise the
    // start could end at one of its earlier checks and the name would not be what is tested.
    run.on({"wg", "show"}, fails(1, "", "Protocol not supported\n"));
    EXPECT_THROW(bad.start_server(), WireGuardError);
    EXPECT_EQ(read_file(root() / "etc" / "resolv.conf"), "nameserver 1.1.1.1\n");
    EXPECT_TRUE(calls_of("systemctl").empty());
}

// Without systemctl, or with it but systemd not the init (a container, WSL),
// wg-quick runs the tunnel; systemctl is never asked.
TEST_F(Linux, WithoutSystemdWgQuickUsesTheConfPath) {
    // The pass with systemctl comes first because uninstalled() is not undone inside the loop.
    for (bool has_systemctl : {true, false}) {
        SCOPED_TRACE(has_systemctl ? "systemctl without systemd" : "no systemctl");
        run.clear_calls();
        fs::remove_all(root() / "run" / "systemd");
        if (!has_systemctl) uninstalled("systemctl");
        // The first pass ends with tunnel_up() in force. Without this answer the second start
        // would find the tunnel running and skip `wg-quick up`.
        run.on({"wg", "show", "wg-server"}, fails(1, "", "Unable to access interface: No such device\n"));
        m.start_server();
        // The scripted wg does not follow what wg-quick does, so the tunnel is declared up by hand
        // between start and stop.
        tunnel_up();
        m.stop_server();
        EXPECT_EQ(calls_of("wg-quick"), (std::vector<Argv>{{"wg-quick", "up", conf().string()},
                                                           {"wg-quick", "down", conf().string()}}));
        EXPECT_TRUE(calls_of("systemctl").empty());
        // symlink_status does not follow the link, so even a dangling one would count as present
        // and fail the test.
        EXPECT_FALSE(fs::exists(fs::symlink_status(etc_link())));
    }
}

// The first three cases must fail before a single command has run; the last asks wg once and then
// returns without an error. Comparing the full call list shows that no tool was asked to change
// something before the checks were done.
TEST_F(Linux, StartChecksBeforeAnyChange) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* error;  // empty: started, or already up
        std::vector<Argv> calls;
    } cases[] = {
        {"wg missing", [&] { uninstalled("wg"); }, "WireGuard is not installed.", {}},
        {"wg-quick missing", [&] { uninstalled("wg-quick"); }, "WireGuard is not installed.", {}},
        {"no server .conf", [&] { fs::remove(conf()); }, "There is no WireGuard server configuration yet.", {}},
        {"already running", [&] { tunnel_up(); }, "", {{"wg", "show", "wg-server"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back the tools and the .conf that the case before took away. The calls are cleared
        // afterwards, so that just those of this start are compared.
        SetUp();
        run.clear_calls();
        c.arrange();
        EXPECT_EQ(start_error(m), c.error);
        EXPECT_EQ(run.calls(), c.calls);
    }
}

// The message is built from the tool's error output, or from its standard output when the error
// output is empty, as in the second case. The final line end is cut off in both.
TEST_F(Linux, FailedStartCarriesTheToolsMessage) {
    struct Case {
        bool systemd;
        base::RunResult answer;
        const char* error;
    } cases[] = {
        {true, fails(1, "", "Job for wg-quick@wg-server.service failed.\n"),
         "Could not start WireGuard: Job for wg-quick@wg-server.service failed."},
        {false, fails(1, "[#] ip link add wg-server type wireguard\n", ""),
         "Could not start WireGuard: [#] ip link add wg-server type wireguard"},
    };
    for (const auto& c : cases) {
        // Removing systemctl sends the second case through wg-quick, although the systemd marker
        // is still there.
        if (!c.systemd) uninstalled("systemctl");
        run.on({c.systemd ? "systemctl" : "wg-quick"}, c.answer);
        EXPECT_EQ(start_error(m), c.error);
    }
}

// Here the runner throws instead of returning an exit code. start_error() catches WireGuardError
// alone, so the expected text also shows that the ProcessError was turned into one, with its
// message kept.
TEST_F(Linux, AToolThatCannotStartIsAFailedStart) {
    uninstalled("systemctl");
    run.on({"wg-quick"}, [](const base::Command&) -> base::RunResult { throw base::ProcessError("wg-quick: Permission denied"); });
    EXPECT_EQ(start_error(m), "Could not start WireGuard: wg-quick: Permission denied");
}

// A failing tool is not enough for an error: the manager then looks whether the tunnel is still
// up. The same systemctl failure is passed over while wg reports no interface, and becomes an
// error once tunnel_up() is in force.
TEST_F(Linux, StopFailsOnlyWhileTheTunnelStillRuns) {
    m.stop_server();
    EXPECT_EQ(calls_of("systemctl"), (std::vector<Argv>{{"systemctl", "disable", "--now", "wg-quick@wg-server"}}));

    run.on({"systemctl"}, fails(1, "", "Failed to disable unit: Unit file wg-quick@wg-server.service does not exist.\n"));
    EXPECT_NO_THROW(m.stop_server());  // down anyway
    tunnel_up();
    try {
        m.stop_server();
        FAIL();
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not stop WireGuard: Failed to disable unit: Unit file wg-quick@wg-server.service does "
                     "not exist.");
    }
}

// The status is wg's output without the line ends at its close: the scripted text ends in two, the
// expected one in none. Once wg is gone the scripted answer no longer counts, and the tunnel is
// reported as not running.
TEST_F(Linux, RunningAndStatus) {
    EXPECT_FALSE(m.is_running());
    EXPECT_EQ(m.get_status(), "The WireGuard interface is not active.");
    tunnel_up();
    EXPECT_TRUE(m.is_running());
    EXPECT_EQ(m.get_status(), "interface: wg-server\n  listening port: 51820");
    uninstalled("wg");
    EXPECT_FALSE(m.is_running());
    EXPECT_EQ(m.get_status(), "WireGuard is not installed.");
    uninstalled("wg-quick");
    EXPECT_FALSE(m.is_installed());
}

// The interface is the word after `dev`. When there is none, _default_iface() falls back to eth0,
// since the .conf needs some name, while lan_interface() reports nothing. A name unfit for a shell
// line also becomes eth0 for the .conf, but lan_interface() still returns it as read.
TEST_F(Linux, DefaultRouteInterface) {
    struct Case {
        const char* route;
        const char* for_conf;
        std::optional<std::string> lan;
    } cases[] = {
        {"default via 192.168.1.1 dev wlan0 proto dhcp", "wlan0", "wlan0"},
        {"default dev ppp0 scope link", "ppp0", "ppp0"},
        {"", "eth0", std::nullopt},
        {"default via 10.0.0.1 dev", "eth0", std::nullopt},
        // never written into the shell lines of the .conf
        {"default via 10.0.0.1 dev e;reboot proto static", "eth0", "e;reboot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        default_route(c.route);
        EXPECT_EQ(m._default_iface(), c.for_conf);
        EXPECT_EQ(m.lan_interface(), c.lan);
    }
}

TEST_F(Linux, WithoutIpThereIsNoRoute) {
    uninstalled("ip");  // and the runner cannot start it
    EXPECT_EQ(m._default_iface(), "eth0");
    EXPECT_EQ(m.lan_interface(), std::nullopt);
}

// Adds what forwarding needs to the Linux state: a default route through eth1, a sysctl that
// reports forwarding on, and iptables answered by an object with state.
class Forwarding : public Linux {
protected:
    void SetUp() override {
        Linux::SetUp();
        default_route("default via 192.168.1.1 dev eth1 proto dhcp");
        run.on({"sysctl"}, ok("net.ipv4.ip_forward = 1\n"));
        run.on({"sysctl", "-n", "net.ipv4.ip_forward"}, ok("1\n"));
        // The lambda reaches the member through `this`, so a test can reset the object or add
        // refused rules after SetUp and the runner sees the change at once.
        run.on({"iptables"}, [this](const base::Command& c) { return iptables(c); });
    }
    // Keeps the calls that append a rule, refused ones included, and leaves out the other iptables
    // calls.
    std::vector<Argv> appends() const {
        std::vector<Argv> out;
        for (auto& c : calls_of("iptables"))
            if (std::find(c.begin(), c.end(), "-A") != c.end()) out.push_back(c);
        return out;
    }
    FakeIptables iptables;
};

// Forwarding is turned on twice, but the list holds three appends for both calls together:
// masquerading for the VPN's network, traffic from the tunnel outwards, and replies coming back.
// New connections from eth1 into the tunnel get no rule here.
TEST_F(Forwarding, RulesAreAddedOnce) {
    EXPECT_TRUE(m.enable_ip_forwarding().empty());
    EXPECT_TRUE(m.enable_ip_forwarding().empty());
    EXPECT_EQ(appends(),
              (std::vector<Argv>{
                  {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "eth1", "-j", "MASQUERADE"},
                  {"iptables", "-A", "FORWARD", "-i", "wg-server", "-o", "eth1", "-j", "ACCEPT"},
                  {"iptables", "-A", "FORWARD", "-i", "eth1", "-o", "wg-server", "-m", "conntrack", "--ctstate",
                   "RELATED,ESTABLISHED", "-j", "ACCEPT"},
              }));
    EXPECT_EQ(calls_of("sysctl")[0], (Argv{"sysctl", "-w", "net.ipv4.ip_forward=1"}));
    EXPECT_EQ(read_file(root() / "etc" / "sysctl.d" / "99-ovrin.conf"), "net.ipv4.ip_forward = 1\n");
}

// A problem becomes a warning and not an exception, and a failed sysctl does not stop the NAT
// rules. Without a default route nothing is appended: the eth0 fallback used for the .conf is not
// used here.
TEST_F(Forwarding, Warnings) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> warnings;
        // Counts attempts and not successes, which is why the case with a refused rule still
        // expects 3.
        size_t appends;
    } cases[] = {
        {"sysctl fails", [&] { run.on({"sysctl"}, fails(255, "", "sysctl: permission denied\n")); },
         {"Could not turn on IP forwarding: clients may not reach the Internet."}, 3},
        {"persistence not writable", [&] { tmp.write("root/etc/sysctl.d", "a file"); },
         {"IP forwarding is on, but could not be saved for the next boot."}, 3},
        {"no iptables", [&] { uninstalled("iptables"); }, {"iptables not found: NAT was not set up."}, 0},
        {"no default route", [&] { default_route(""); },
         {"Your local network interface was not found: NAT was not set up."}, 0},
        {"one rule refused", [&] { iptables.refused.insert("filter: FORWARD -i wg-server -o eth1 -j ACCEPT"); },
         {"Could not set up NAT towards eth1: clients may not reach your network."}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // All resets come before arrange(), which may add a refused rule or put a file where the
        // sysctl.d folder belongs. Clearing the root drops such a file again, as it would spoil
        // saving in the later cases.
        iptables = {};
        fs::remove_all(root());
        run.clear_calls();
        c.arrange();
        EXPECT_EQ(m.enable_ip_forwarding(), c.warnings);
        EXPECT_EQ(appends().size(), c.appends);  // a refused rule does not stop the others
    }
}

// Reading the status adds no rule: nat is false until enable_ip_forwarding() has run, although
// forwarding is already reported as on.
TEST_F(Forwarding, LanAccessStatus) {
    LanAccess before = m.lan_access_status();
    EXPECT_EQ(before.lan_interface, "eth1");
    EXPECT_EQ(before.tunnel_forwarding, true);
    EXPECT_EQ(before.lan_forwarding, true);
    EXPECT_EQ(before.nat, false);
    m.enable_ip_forwarding();
    EXPECT_EQ(m.lan_access_status().nat, true);

    // The rules added above are still in the iptables object, yet nat turns false: without a LAN
    // interface there is no rule to look for.
    run.on({"sysctl", "-n", "net.ipv4.ip_forward"}, ok("0\n"));
    default_route("");
    LanAccess off = m.lan_access_status();
    EXPECT_EQ(off.tunnel_forwarding, false);
    EXPECT_EQ(off.lan_forwarding, false);
    EXPECT_EQ(off.nat, false);
    EXPECT_EQ(off.lan_interface, std::nullopt);
}

}  // namespace
}  // namespace ovrin::wireguard::test
