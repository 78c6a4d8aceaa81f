/*
 * Tests of WindowsManager, which drives the tunnel through wireguard.exe, sc, reg and PowerShell.
 * The scripted runner answers the first three by their arguments; PowerShell calls go to
 * FakePowerShell, which answers by the beginning of the script and keeps every script for later
 * checks. Windows paths are mapped into the temporary root, so installing WireGuard means putting
 * files there. The tests cover finding the tools, the tunnel service, its status, and the
 * forwarding and NAT scripts with their quoting. Loops set `ps` back to empty and then give the
 * routes again, because both live in the same object.
 */
#include "shell/wireguard/windows.h"

#include <functional>
#include <map>

#include "fixture.h"

namespace ovrin::wireguard::test {
namespace {

const std::string WIREGUARD_EXE = "C:\\Program Files\\WireGuard\\wireguard.exe";
const std::string WG_EXE = "C:\\Program Files\\WireGuard\\wg.exe";
const char* ROUTES_SCRIPT = "Get-NetRoute -DestinationPrefix '0.0.0.0/0'";
const char* FORWARDING_SCRIPT =
    "Get-NetIPInterface -AddressFamily IPv4 | Select-Object InterfaceAlias,Forwarding | ConvertTo-Json -Compress";
const char* NAT_QUERY = "(Get-NetNat -Name Ovrin -ErrorAction SilentlyContinue) -ne $null";

// PowerShell as far as these scripts go: answers by the script's beginning
// (the longest match wins), every script kept in order.
class FakePowerShell {
public:
    // Keyed by how a script begins, so one entry can stand for a family of scripts or, with a
    // longer key, for a single interface.
    std::map<std::string, base::RunResult> answers;
    std::vector<std::string> scripts;

    // The script is the last argument, after -Command, and is recorded before an answer is looked
    // for. Of the matching beginnings the longest wins, so an entry for 'Ethernet 2' answers that
    // interface while wg-server falls through. Without a match the script succeeds with no output.
    base::RunResult operator()(const base::Command& c) {
        const std::string& script = c.argv.back();
        scripts.push_back(script);
        const base::RunResult* best = nullptr;
        size_t best_len = 0;
        for (const auto& [start, answer] : answers)
            if (base::starts_with(script, start) && start.size() >= best_len) {
                best = &answer;
                best_len = start.size();
            }
        return best ? *best : ok();
    }
    // The recorded scripts with this beginning, in the order they ran; empty when there were none.
    std::vector<std::string> starting(const std::string& start) const {
        std::vector<std::string> out;
        for (const auto& s : scripts)
            if (base::starts_with(s, start)) out.push_back(s);
        return out;
    }
};

// A Windows machine with a server .conf, two default routes and no tunnel service. WireGuard
// itself is not installed until a test calls wireguard_in().
class Windows : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        tmp.write("data/wg-server.conf", "[Interface]\n");
        // The lambda goes through `this` to the member, so `ps = {}` in a loop takes effect
        // without scripting the runner again.
        run.on({"powershell", "-NoProfile", "-NonInteractive", "-Command"},
               [this](const base::Command& c) { return ps(c); });
        // 1060 is the Windows error for a service that does not exist, and sc prints it on
        // standard output. It stands for a tunnel that is not installed.
        run.on({"sc", "query"}, fails(1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
                                            "The specified service does not exist as an installed service.\n", ""));
        run.on({"reg"}, ok("The operation completed successfully.\n"));
        // One route per line as alias|number. The tests expect the first, Ethernet 2, to be taken
        // as the LAN interface and Wi-Fi to be left alone.
        routes("Ethernet 2|25\nWi-Fi|35\n");
    }
    // Puts a file where WireGuard for Windows would have it.
    void wireguard_in(const std::string& dir) {
        for (const char* tool : {"wireguard.exe", "wg.exe"}) {
            fs::path p = shell::host_path(dir + "\\" + tool);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "MZ";
        }
    }
    void routes(const std::string& lines) { ps.answers[ROUTES_SCRIPT] = ok(lines); }
    void service_running() {
        run.on({"sc", "query"}, ok("SERVICE_NAME: WireGuardTunnel$wg-server\n"
                                   "        TYPE               : 10  WIN32_OWN_PROCESS\n"
                                   "        STATE              : 4  RUNNING\n"));
    }
    // The error text of a call, or an empty string when it went through. Exceptions of other types
    // pass on and fail the test.
    std::string error_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const WireGuardError& e) {
            return e.what();
        }
        return "";
    }

    // The platform and the missing ProgramFiles variable must be in place before the manager at
    // the end is built, and members are built in this order.
    base::ScopedPlatform windows{"Windows"};
    testing::ScopedEnv program_files{"ProgramFiles", nullptr};
    FakePowerShell ps;
    Rights<WindowsManager> m{config()};
};

TEST_F(Windows, WireGuardIsLookedForInItsFoldersOnly) {
    struct Case {
        const char* what;
        const char* program_files;  // nullptr: not set
        std::vector<std::string> installed_in;
        std::string found;
    } cases[] = {
        {"the usual place", nullptr, {"C:\\Program Files\\WireGuard"}, WIREGUARD_EXE},
        {"ProgramFiles first", "D:\\Apps\\", {"D:\\Apps\\WireGuard", "C:\\Program Files\\WireGuard"},
         "D:\\Apps\\WireGuard\\wireguard.exe"},
        {"the 32-bit folder only", nullptr, {"C:\\Program Files (x86)\\WireGuard"},
         "C:\\Program Files (x86)\\WireGuard\\wireguard.exe"},
        {"not installed (PATH does not count)", nullptr, {}, ""},
    };
    // Stays on PATH for all cases, including the last, where nothing may be found: a wireguard.exe
    // from PATH must not be used.
    installed({"wireguard.exe"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root());
        // Lives for one pass, after which the variable is as before. The value `D:\Apps\` ends in
        // a backslash, and the expected path shows it is not doubled.
        testing::ScopedEnv env("ProgramFiles", c.program_files);
        for (const auto& dir : c.installed_in) wireguard_in(dir);
        EXPECT_EQ(WindowsManager::_find("wireguard.exe"), c.found);
        EXPECT_EQ(m.is_installed(), !c.found.empty());
    }
}

TEST_F(Windows, StartAndStopTheTunnelService) {
    wireguard_in("C:\\Program Files\\WireGuard");
    run.on({WIREGUARD_EXE}, ok());
    m.start_server();
    m.stop_server();
    // Install takes the path of the .conf, uninstall the tunnel's name. Just one sc query appears,
    // from the start: the stop uninstalls without asking first whether the service runs.
    EXPECT_EQ(run.calls(), (std::vector<Argv>{
                               {"sc", "query", "WireGuardTunnel$wg-server"},
                               {WIREGUARD_EXE, "/installtunnelservice", conf().string()},
                               {WIREGUARD_EXE, "/uninstalltunnelservice", "wg-server"},
                           }));

    run.clear_calls();
    service_running();
    m.start_server();  // already up
    EXPECT_EQ(run.calls(), (std::vector<Argv>{{"sc", "query", "WireGuardTunnel$wg-server"}}));
}

// A stop does not need the .conf, so that case expects no stop error. Unlike on Linux and macOS, a
// failed uninstall is reported even when no service is running.
TEST_F(Windows, StartAndStopFailures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string start_error, stop_error;
    } cases[] = {
        {"not installed", [] {}, "WireGuard is not installed.", "WireGuard is not installed."},
        {"no server .conf",
         [&] {
             wireguard_in("C:\\Program Files\\WireGuard");
             fs::remove(conf());
         },
         "There is no WireGuard server configuration yet.", ""},
        {"the tunnel service refuses",
         [&] {
             wireguard_in("C:\\Program Files\\WireGuard");
             run.on({WIREGUARD_EXE}, fails(1, "", "Error: Access is denied.\n"));
         },
         "Could not start WireGuard: Error: Access is denied.",
         // a failed uninstall is an error even though nothing runs
         "Could not stop WireGuard: Error: Access is denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wiping the root uninstalls WireGuard, and the next two lines restore the .conf and a
        // working wireguard.exe answer. This has to come before arrange(), which removes or
        // replaces them again.
        fs::remove_all(root());
        tmp.write("data/wg-server.conf", "[Interface]\n");
        run.on({WIREGUARD_EXE}, ok());
        c.arrange();
        EXPECT_EQ(error_of([&] { m.start_server(); }), c.start_error);
        EXPECT_EQ(error_of([&] { m.stop_server(); }), c.stop_error);
    }
}

TEST_F(Windows, RunningAndStatus) {
    EXPECT_FALSE(m.is_running());  // no such service
    // The service exists here but is stopped. A successful sc query is therefore not enough; its
    // state must be RUNNING.
    run.on({"sc", "query"}, ok("SERVICE_NAME: WireGuardTunnel$wg-server\n        STATE              : 1  STOPPED\n"));
    EXPECT_FALSE(m.is_running());
    service_running();
    EXPECT_TRUE(m.is_running());

    // The two questions use different tools: running comes from sc, the status text from wg.exe,
    // which is not there yet.
    EXPECT_EQ(m.get_status(), "WireGuard is not installed.");
    wireguard_in("C:\\Program Files\\WireGuard");
    // A wg.exe that succeeds without printing anything counts as an interface that is not active.
    run.on({WG_EXE, "show", "wg-server"}, ok(""));
    EXPECT_EQ(m.get_status(), "The WireGuard interface is not active.");
    // Only the line end at the close is removed; the \r\n inside the text stays as wg.exe gave it.
    run.on({WG_EXE, "show", "wg-server"}, ok("interface: wg-server\r\n  listening port: 51820\n"));
    EXPECT_EQ(m.get_status(), "interface: wg-server\r\n  listening port: 51820");
}

TEST_F(Windows, ForwardingOnBothInterfacesAndTheNat) {
    EXPECT_TRUE(m.enable_ip_forwarding().empty());
    // Sets the registry value that makes Windows route between interfaces. /f overwrites without
    // asking, which matters as nobody is there to answer a prompt.
    EXPECT_EQ(calls_of("reg"), (std::vector<Argv>{{"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                                   "/v", "IPEnableRouter", "/t", "REG_DWORD", "/d", "1", "/f"}}));
    // Forwarding is turned on for the tunnel and for the default route's interface, in that order.
    // `-ErrorAction Stop` turns a refusal into a failure the manager can see. Wi-Fi has a route
    // too, but is not touched.
    EXPECT_EQ(ps.starting("Set-NetIPInterface"),
              (std::vector<std::string>{
                  "Set-NetIPInterface -InterfaceAlias 'wg-server' -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop",
                  "Set-NetIPInterface -InterfaceAlias 'Ethernet 2' -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop",
              }));
    // The script creates the NAT just when none of that name exists, so it can be run again
    // without an error.
    EXPECT_EQ(ps.starting("$n"),
              (std::vector<std::string>{"$n = Get-NetNat -Name Ovrin -ErrorAction SilentlyContinue; if (-not $n) { "
                                        "New-NetNat -Name Ovrin -InternalIPInterfaceAddressPrefix '10.8.0.0/24' | "
                                        "Out-Null }"}));
}

TEST_F(Windows, ForwardingEdges) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> forwarded;  // the aliases of the Set-NetIPInterface calls
        std::vector<std::string> warnings;
    };
    // Longer than the 200 characters a warning may carry, to show the cut.
    const std::string long_error(300, 'e');
    // PowerShell also takes typographic quotes as string delimiters, so both kinds have to be
    // doubled inside a quoted alias. In the last case the error starts with a line end: it is
    // trimmed first, then the first 200 characters are kept, and the text on standard output is
    // not used.
    Case cases[] = {
        {"an apostrophe in the alias is doubled", [&] { routes("Conexión de María's|0\n"); },
         {"'wg-server'", "'Conexión de María''s'"}, {}},
        {"so is a typographic one", [&] { routes("María’s LAN|0\n"); },
         {"'wg-server'", "'María’’s LAN'"}, {}},
        {"no default route: the tunnel only", [&] { routes(""); }, {"'wg-server'"}, {}},
        {"an interface refuses",
         [&] { ps.answers["Set-NetIPInterface -InterfaceAlias 'Ethernet 2'"] = fails(1, "", "No MSFT_NetIPInterface objects found\n"); },
         {"'wg-server'", "'Ethernet 2'"},
         {"Could not turn on forwarding on interface Ethernet 2."}},
        {"the NAT cannot be made: its error, cut",
         [&] { ps.answers["$n = Get-NetNat"] = fails(1, "out", "\n" + long_error + "\n"); },
         {"'wg-server'", "'Ethernet 2'"},
         {"Could not create the VPN's NAT: " + long_error.substr(0, 200)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the scripts and answers of the case before, the routes among them, so those are
        // set again before arrange() may replace them.
        ps = {};
        routes("Ethernet 2|25\nWi-Fi|35\n");
        c.arrange();
        EXPECT_EQ(m.enable_ip_forwarding(), c.warnings);
        std::vector<std::string> forwarded;
        // 35 is the length of the beginning searched for, so the cut starts at the opening quote
        // and stops before ` -AddressFamily`. The quotes are kept because the doubling inside them
        // is what is compared.
        for (auto& s : ps.starting("Set-NetIPInterface -InterfaceAlias "))
            forwarded.push_back(s.substr(35, s.find(" -AddressFamily") - 35));
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

TEST_F(Windows, TheNetworkIsDataInTheNatScript) {
    // config.ini is edited by hand: a quote in it must not end the string.
    Rights<WindowsManager> odd(config("server_address = 10.8.0.1/24'; Remove-Item C:\\x; '\n"));
    odd.enable_ip_forwarding();
    EXPECT_NE(ps.starting("$n")[0].find("-InternalIPInterfaceAddressPrefix '10.8.0.1/24''; Remove-Item C:\\x; ''' |"),
              std::string::npos)
        << ps.starting("$n")[0];
}

// Forwarding counts as on for 1, true, "1" and "Enabled". An interface missing from the list,
// empty output and text that is not JSON count as off without an exception. In the last case the
// JSON would say on, but PowerShell's exit code is 1, so its output is ignored.
TEST_F(Windows, LanAccessStatus) {
    struct Case {
        const char* what;
        base::RunResult forwarding;
        std::string routes;
        const char* nat;
        // The expected values for tunnel_forwarding, lan_forwarding and nat. On Windows these
        // cases expect a definite true or false, even when PowerShell fails.
        std::optional<bool> tunnel, lan, has_nat;
        std::optional<std::string> lan_interface;
    } cases[] = {
        {"numbers", ok(R"([{"InterfaceAlias":"wg-server","Forwarding":1},{"InterfaceAlias":"Ethernet 2","Forwarding":1},)"
                       R"({"InterfaceAlias":"Wi-Fi","Forwarding":0}])" "\r\n"),
         "Ethernet 2|25\n", "True\r\n", true, true, true, "Ethernet 2"},
        {"texts and booleans", ok(R"([{"InterfaceAlias":"wg-server","Forwarding":"Enabled"},)"
                                  R"({"InterfaceAlias":"Ethernet 2","Forwarding":true}])"),
         "Ethernet 2|25\n", "False\n", true, true, false, "Ethernet 2"},
        {"the text 1", ok(R"([{"InterfaceAlias":"wg-server","Forwarding":"1"}])"), "Wi-Fi|35\n", "", true, false,
         false, "Wi-Fi"},
        {"off", ok(R"([{"InterfaceAlias":"wg-server","Forwarding":"Disabled"},{"InterfaceAlias":"Wi-Fi","Forwarding":0}])"),
         "Wi-Fi|35\n", "False\n", false, false, false, "Wi-Fi"},
        {"one interface is an object, not a list", ok(R"({"InterfaceAlias":"Wi-Fi","Forwarding":1})"), "Wi-Fi|0\n",
         "False", false, true, false, "Wi-Fi"},
        {"no default route", ok(R"([{"InterfaceAlias":"wg-server","Forwarding":1}])"), "", "False", true, false,
         false, std::nullopt},
        {"empty output", ok(""), "Wi-Fi|0\n", "False", false, false, false, "Wi-Fi"},
        {"unreadable output", ok("Get-NetIPInterface : Access denied\n"), "Wi-Fi|0\n", "False", false, false, false,
         "Wi-Fi"},
        {"PowerShell fails", fails(1, R"([{"InterfaceAlias":"Wi-Fi","Forwarding":1}])", "error\n"), "Wi-Fi|0\n",
         "False", false, false, false, "Wi-Fi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ps = {};
        routes(c.routes);
        // Here the key is the complete script, so a change in the query's text leaves it
        // unanswered and the cases that expect forwarding on fail.
        ps.answers[FORWARDING_SCRIPT] = c.forwarding;
        // The printed True or False comes with \r\n, \n or no line end, and has to be read the
        // same way. Empty output counts as no NAT.
        ps.answers[NAT_QUERY] = ok(c.nat);
        LanAccess lan = m.lan_access_status();
        EXPECT_EQ(lan.tunnel_forwarding, c.tunnel);
        EXPECT_EQ(lan.lan_forwarding, c.lan);
        EXPECT_EQ(lan.nat, c.has_nat);
        EXPECT_EQ(lan.lan_interface, c.lan_interface);
    }
}

}  // namespace
}  // namespace ovrin::wireguard::test
