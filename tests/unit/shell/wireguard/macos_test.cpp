/*
 * Tests of MacManager with scripted commands and a temporary root standing for the Mac's file
 * system. They follow a tunnel's path: finding the tools in the application bundle, on PATH or in
 * package-manager folders, writing the server .conf with its pf lines, preparing the NAT rules and
 * pf.conf, then starting and stopping through wg-quick together with the boot daemon's plist.
 * Paths in commands are written as on a real Mac, while the files behind them lie under root().
 * One test leaves the scripted runner and hands the generated PostUp line to a real shell.
 */
#include "shell/wireguard/macos.h"

#include <functional>

#include "fixture.h"

namespace ovrin::wireguard::test {
namespace {

using testing::file_mode;
using testing::read_file;

// `route -n get default` on a Mac whose default route leaves through en1.
const char* ROUTE_EN1 =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en1\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// The pf.conf macOS ships.
const char* SYSTEM_PF_CONF =
    "#\n"
    "# Default PF configuration file.\n"
    "#\n"
    "scrub-anchor \"com.apple/*\"\n"
    "nat-anchor \"com.apple/*\"\n"
    "rdr-anchor \"com.apple/*\"\n"
    "dummynet-anchor \"com.apple/*\"\n"
    "anchor \"com.apple/*\"\n"
    "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n";

// A Mac with a default route through en1, working pfctl and sysctl, and no WireGuard tools. Tests
// add the tools with bundle() or brewed(), so the place they are found in is part of what a test
// sets up.
class Mac : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        // The boot daemon's plist goes into this folder. A start still succeeds when it is
        // missing, but no plist could then be checked.
        fs::create_directories(root() / "Library" / "LaunchDaemons");
        fs::create_directories(root() / "etc");
        tmp.write("data/wg-server.conf", "[Interface]\n");
        run.on({"route", "-n", "get", "default"}, ok(ROUTE_EN1));
        run.on({PFCTL}, ok());
        run.on({"sysctl"}, ok("net.inet.ip.forwarding: 0 -> 1\n"));
    }

    // The packaged application: tools in Contents/Helpers, wg-quick and the
    // launch script in Contents/Resources. Returns the Contents folder.
    fs::path bundle(bool with_bash = true) {
        fs::path contents = tmp / "Ovrin Server.app" / "Contents";
        for (const char* f : {"MacOS/ovrin-server", "Helpers/wg", "Helpers/wireguard-go", "Resources/wireguard/wg-quick",
                              "Resources/ovrin-launch"})
            tmp.write((fs::path("Ovrin Server.app") / "Contents" / f).string(), "#!/bin/sh\n");
        if (with_bash) tmp.write("Ovrin Server.app/Contents/Helpers/bash", "");
        // Makes the manager believe it was started from inside the bundle, which is how it finds
        // the Helpers and Resources folders. The files alone would not be enough.
        exe.emplace(std::nullopt, contents / "MacOS" / "ovrin-server");
        return contents;
    }
    // Tools as Homebrew leaves them.
    void brewed() {
        // The files go under root(), but the manager runs them by their real path, such as
        // /opt/homebrew/bin/wg, and the scripted answers must use that path.
        for (const char* t : {"wg", "wg-quick", "wireguard-go"}) tmp.write(std::string("root/opt/homebrew/bin/") + t, "");
    }
    // wg-quick's record of the utun interface it made.
    void utun(const std::string& name) { tmp.write("root/var/run/wireguard/wg-server.name", name + "\n"); }
    fs::path plist() const { return root() / "Library" / "LaunchDaemons" / "net.ovrin.wireguard.plist"; }
    fs::path pf_conf() const { return root() / "etc" / "pf.conf"; }
    fs::path pf_backup() const { return root() / "etc" / "pf.conf.ovrin.bak"; }

    // Members are built in the order they are declared, so the platform already reads Darwin when
    // the manager below is constructed, and stays so until after it is destroyed.
    base::ScopedPlatform mac{"Darwin"};
    // Empty until bundle() fills it; a reset takes the manager out of the bundle again.
    std::optional<shell::ScopedHostPaths> exe;
    Rights<MacManager> m{config()};
};

// The order of search is the bundle, then PATH, then the package-manager folders. The cases put a
// tool in several places at once, so a wrong order gives a different path and not just a missing
// one.
TEST_F(Mac, WhereTheToolsComeFrom) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string wg;
        std::vector<std::string> wg_quick;
    };
    const std::string in_bundle = (tmp / "Ovrin Server.app" / "Contents").string();
    // In the package-manager case wg lies in both /usr/local and /opt/local but wg-quick in
    // /opt/local alone. The two results come from different folders, so the tools are looked up
    // one by one and not as a set.
    Case cases[] = {
        {"the bundle wins over PATH and Homebrew",
         [&] {
             installed({"wg", "wg-quick"});
             brewed();
             bundle();
         },
         in_bundle + "/Helpers/wg", {in_bundle + "/Helpers/bash", in_bundle + "/Resources/wireguard/wg-quick"}},
        {"a bundle without bash runs the script alone",
         [&] { bundle(false); },
         in_bundle + "/Helpers/wg", {in_bundle + "/Resources/wireguard/wg-quick"}},
        {"PATH before Homebrew",
         [&] {
             installed({"wg", "wg-quick"});
             brewed();
         },
         (tmp / "bin" / "wg").string(), {(tmp / "bin" / "wg-quick").string()}},
        {"the first package-manager folder that holds it",
         [&] {
             tmp.write("root/usr/local/bin/wg", "");
             tmp.write("root/opt/local/bin/wg", "");
             tmp.write("root/opt/local/bin/wg-quick", "");
         },
         "/usr/local/bin/wg", {"/opt/local/bin/wg-quick"}},
        {"nowhere", [] {}, "", {"wg-quick"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Files and the executable's path outlive a pass, so the earlier places are emptied before
        // arrange(). The bin folder is made again because it is the one the tests use as PATH.
        fs::remove_all(root());
        fs::remove_all(tmp / "Ovrin Server.app");
        fs::remove_all(tmp / "bin");
        fs::create_directories(tmp / "bin");
        exe.reset();
        c.arrange();
        // A tool that is nowhere gives an empty string from _which(), while _wg_quick() still
        // gives a usable command line with the bare name.
        EXPECT_EQ(m._which("wg"), c.wg);
        EXPECT_EQ(m._wg_quick(), c.wg_quick);
    }
}

// The tools may come from different places: two from PATH and wireguard-go from Homebrew's folder
// are enough together. wg-quick needs wireguard-go on macOS, as the tunnel runs in user space
// there.
TEST_F(Mac, InstalledNeedsAllThreeTools) {
    EXPECT_FALSE(m.is_installed());
    installed({"wg", "wg-quick"});
    EXPECT_FALSE(m.is_installed());
    tmp.write("root/opt/homebrew/bin/wireguard-go", "");
    EXPECT_TRUE(m.is_installed());
}

// None of the three package-manager folders exists in this test, and they are listed all the same.
// The bundle's own folders go in front of them, so its tools win when wg-quick looks up its
// helpers.
TEST_F(Mac, ToolPath) {
    EXPECT_EQ(m._tool_path(), "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin");
    fs::path contents = bundle();
    EXPECT_EQ(m._tool_path(), (contents / "Helpers").string() + ":" + (contents / "Resources" / "wireguard").string() +
                                  ":/opt/homebrew/bin:/usr/local/bin:/opt/local/bin");
}

TEST_F(Mac, ServerConfWithThePfLinesAndAQuotedRulesPath) {
    // The space in this path is the point of the test: PostUp is run by a shell, so the rules path
    // must be quoted there.
    fs::path data = tmp / "Library" / "Application Support" / "Ovrin";
    shell::Config cfg(tmp.write("config.ini", "[agent]\ndata_dir = " + data.string() + "\n"));
    MacManager mac(cfg);
    mac.create_server_config();
    std::string text = read_file(data / "wg-server.conf");
    const std::string rules = (data / "pf-nat.conf").string();
    // PostUp turns forwarding on, loads the rules into the ovrin anchor and then enables pf;
    // PostDown empties that anchor alone and leaves other pf rules as they are. Matching from
    // ListenPort to the comment above the peers also pins the lines inside [Interface], because
    // text after a [Peer] header would belong to that peer.
    EXPECT_NE(text.find("\nListenPort = 51820\n"
                        "PostUp = sysctl -q -w net.inet.ip.forwarding=1; /sbin/pfctl -a ovrin -f '" + rules +
                        "' >/dev/null; /sbin/pfctl -E >/dev/null\n"
                        "PostDown = /sbin/pfctl -a ovrin -F all >/dev/null 2>&1\n"
                        "\n# Los bloques [Peer]"),
              std::string::npos)
        << text;

    // A path without special characters stays bare.
    EXPECT_EQ(m._interface_extras()[0], "PostUp = sysctl -q -w net.inet.ip.forwarding=1; /sbin/pfctl -a ovrin -f " +
                                            m.pf_rules_path().string() + " >/dev/null; /sbin/pfctl -E >/dev/null");
}

TEST_F(Mac, TheShellHandsPfctlTheWholeRulesPath) {
    // PostUp as /bin/sh runs it, with stand-ins for pfctl and sysctl that record their arguments.
    fs::path stubs = tmp / "stubs", log = tmp / "pfctl.log";
    // Writes one argument per line, so a path split at a space would show as two lines. It appends
    // because one PostUp calls pfctl twice.
    tmp.write("stubs/pfctl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n");
    tmp.write("stubs/sysctl", "#!/bin/sh\nexit 0\n");
    // The shell refuses to run a script without the execute bit.
    fs::permissions(stubs / "pfctl", fs::perms::owner_all);
    fs::permissions(stubs / "sysctl", fs::perms::owner_all);
    // A space, a single quote, and a dollar sign with backticks: the last would be expanded by the
    // shell inside double quotes, and the second ends a plainly single-quoted string. The path
    // must arrive unchanged for all three.
    for (const char* folder : {"Application Support", "Bob's Mac", "$HOME `id` dir"}) {
        SCOPED_TRACE(folder);
        fs::path data = tmp / folder / "Ovrin";
        MacManager mac(shell::Config(tmp.write("config.ini", "[agent]\ndata_dir = " + data.string() + "\n")));
        // Cuts the nine characters of `PostUp = `; the rest is the command that wg-quick would
        // hand to a shell.
        std::string post_up = mac._interface_extras()[0].substr(std::string("PostUp = ").size());
        for (size_t at; (at = post_up.find(PFCTL)) != std::string::npos;)
            post_up.replace(at, std::string(PFCTL).size(), (stubs / "pfctl").string());
        fs::remove(log);
        base::Command sh;
        sh.argv = {"/bin/sh", "-c", post_up};
        sh.env["PATH"] = stubs.string();
        // run_real starts a true process instead of asking the scripted runner. If the shell
        // failed, the log below might not exist, so the test stops here.
        ASSERT_TRUE(base::run_real(sh).ok());
        // The first four lines are the call that loads the rules, with the path as a single
        // argument; the last is the separate call that enables pf.
        EXPECT_EQ(read_file(log), "-a\novrin\n-f\n" + (data / "pf-nat.conf").string() + "\n-E\n");
    }
}

// The interface name is copied into a pf rule, so it has to be a plain name. Output without an
// interface line and a name such as `en1;pass` both fall back to en0, and nothing of the odd name
// reaches the file.
TEST_F(Mac, PfRulesFollowTheDefaultRoute) {
    struct Case {
        const char* route;
        const char* rules;
    } cases[] = {
        {ROUTE_EN1, "nat on en1 from 10.8.0.0/24 to any -> (en1)\n"},
        {"route: writing to routing socket: not in table\n", "nat on en0 from 10.8.0.0/24 to any -> (en0)\n"},
        {"  interface: en1;pass\n", "nat on en0 from 10.8.0.0/24 to any -> (en0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        run.on({"route", "-n", "get", "default"}, ok(c.route));
        m._write_pf_rules();
        EXPECT_EQ(read_file(data() / "pf-nat.conf"), c.rules);
    }
}

// The nat-anchor line goes right after the last nat or rdr anchor, or to the top when there is
// none, and the filter anchor goes to the end. In the system's file that puts it between the
// rdr-anchor and dummynet-anchor lines. A last line without a line end gets one first, or the new
// anchor would be glued to it.
TEST_F(Mac, PfConfGetsTheAnchorOnce) {
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {"the system's file", SYSTEM_PF_CONF,
         "#\n"
         "# Default PF configuration file.\n"
         "#\n"
         "scrub-anchor \"com.apple/*\"\n"
         "nat-anchor \"com.apple/*\"\n"
         "rdr-anchor \"com.apple/*\"\n"
         "nat-anchor \"ovrin\"\n"
         "dummynet-anchor \"com.apple/*\"\n"
         "anchor \"com.apple/*\"\n"
         "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n"
         "anchor \"ovrin\"\n"},
        {"no translation anchors, no final line end", "set skip on lo0\npass all",
         "nat-anchor \"ovrin\"\nset skip on lo0\npass all\nanchor \"ovrin\"\n"},
        {"indented anchors count", "  rdr-anchor \"x\"\nblock in\n",
         "  rdr-anchor \"x\"\nnat-anchor \"ovrin\"\nblock in\nanchor \"ovrin\"\n"},
        {"no pf.conf", std::nullopt, "nat-anchor \"ovrin\"\nanchor \"ovrin\"\n"},
    };
    // The order matters: pf.conf first, as it holds the anchor the rules hang from, then the rules
    // into that anchor, then pf itself. Rules in an anchor the main file does not name would not
    // be evaluated.
    const std::vector<Argv> reload = {{PFCTL, "-f", "/etc/pf.conf"},
                                      {PFCTL, "-a", "ovrin", "-f", m.pf_rules_path().string()},
                                      {PFCTL, "-E"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root() / "etc");
        fs::create_directories(root() / "etc");
        if (c.before) tmp.write("root/etc/pf.conf", *c.before);
        run.clear_calls();
        EXPECT_TRUE(m._ensure_pf_anchor().empty());
        EXPECT_EQ(read_file(pf_conf()), c.after);
        EXPECT_EQ(calls_of(PFCTL), reload);
        // A backup exists exactly when there was a file to save; a pf.conf made from nothing
        // leaves none.
        EXPECT_EQ(fs::exists(pf_backup()), c.before.has_value());
        if (c.before) {
            EXPECT_EQ(read_file(pf_backup()), *c.before);
        }

        // Once the anchor is there nothing changes; pf is only reloaded.
        run.clear_calls();
        EXPECT_TRUE(m._ensure_pf_anchor().empty());
        EXPECT_EQ(read_file(pf_conf()), c.after);
        EXPECT_EQ(calls_of(PFCTL), reload);
    }
}

// The copy must keep the content, mode and time of the original, and later changes must not
// overwrite it. Otherwise the second change would replace the system's own file with one that was
// already altered.
TEST_F(Mac, TheBackupIsTheFileBeforeTheFirstChange) {
    tmp.write("root/etc/pf.conf", SYSTEM_PF_CONF);
    fs::permissions(pf_conf(), fs::perms(0640));
    // A day in the past, so that a backup carrying the time of the copy can be told from one that
    // kept the file's own time.
    auto mtime = fs::last_write_time(pf_conf()) - std::chrono::hours(24);
    fs::last_write_time(pf_conf(), mtime);
    m._ensure_pf_anchor();
    EXPECT_EQ(read_file(pf_backup()), SYSTEM_PF_CONF);
    EXPECT_EQ(file_mode(pf_backup()), 0640u);
    EXPECT_EQ(fs::last_write_time(pf_backup()), mtime);

    // Someone takes our lines out again: they come back, the backup stays the original.
    tmp.write("root/etc/pf.conf", "pass all\n");
    m._ensure_pf_anchor();
    EXPECT_EQ(read_file(pf_conf()), "nat-anchor \"ovrin\"\npass all\nanchor \"ovrin\"\n");
    EXPECT_EQ(read_file(pf_backup()), SYSTEM_PF_CONF);
}

TEST_F(Mac, PfWarnings) {
    // pf.conf does not load: its message, and the anchor's rules are not loaded on top.
    tmp.write("root/etc/pf.conf", SYSTEM_PF_CONF);
    // This answer is for loading pf.conf alone; the other pfctl calls would still succeed. The
    // single call expected below therefore means the manager stopped by itself after the failure.
    run.on({PFCTL, "-f", "/etc/pf.conf"}, fails(1, "", "/etc/pf.conf:12: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n"));
    EXPECT_EQ(m._ensure_pf_anchor(),
              (std::vector<std::string>{"Could not load the pf rules: /etc/pf.conf:12: syntax error\n"
                                        "pfctl: Syntax error in config file: pf rules not loaded"}));
    EXPECT_EQ(calls_of(PFCTL), (std::vector<Argv>{{PFCTL, "-f", "/etc/pf.conf"}}));

    // pf.conf cannot be read: nothing is written and pf is left alone.
    run.clear_calls();
    fs::remove(pf_conf());
    // A folder in the file's place cannot be read as a file by anyone, whereas removed permissions
    // would not stop a test run as root.
    fs::create_directories(pf_conf());
    auto warnings = m._ensure_pf_anchor();
    ASSERT_EQ(warnings.size(), 1u);
    // The rest of the message comes from the system and may differ, so just its beginning is
    // compared.
    EXPECT_TRUE(base::starts_with(warnings[0], "Could not prepare the pf anchor: ")) << warnings[0];
    EXPECT_TRUE(calls_of(PFCTL).empty());
}

// One call does the whole job: forwarding through sysctl, the NAT rules for en1, and pf.conf,
// which did not exist and so holds the two anchor lines alone. When sysctl fails later, that is
// the one warning, as the pf part still works.
TEST_F(Mac, ForwardingAndNat) {
    EXPECT_TRUE(m.enable_ip_forwarding().empty());
    EXPECT_EQ(calls_of("sysctl"), (std::vector<Argv>{{"sysctl", "-w", "net.inet.ip.forwarding=1"}}));
    EXPECT_EQ(read_file(data() / "pf-nat.conf"), "nat on en1 from 10.8.0.0/24 to any -> (en1)\n");
    EXPECT_EQ(read_file(pf_conf()), "nat-anchor \"ovrin\"\nanchor \"ovrin\"\n");

    run.on({"sysctl"}, fails(1, "", "sysctl: net.inet.ip.forwarding=1: Operation not permitted\n"));
    EXPECT_EQ(m.enable_ip_forwarding(),
              (std::vector<std::string>{"Could not turn on IP forwarding: clients may not reach the Internet."}));

    LanAccess lan = m.lan_access_status();  // macOS cannot tell
    // For an optional field this asks whether it holds a value at all, so a field reporting false
    // instead of unknown would fail here too.
    EXPECT_FALSE(lan.tunnel_forwarding || lan.lan_forwarding || lan.nat || lan.lan_interface);
}

// Raising the tunnel is the last command, after the NAT rules are written. The plist then repeats
// the same wg-quick call for the next boot.
TEST_F(Mac, StartRaisesTheTunnelAndWritesTheBootDaemon) {
    brewed();
    run.on({"/opt/homebrew/bin/wg", "show"}, fails(1, "", "Unable to access interface: No such file or directory\n"));
    run.on({"/opt/homebrew/bin/wg-quick"}, ok());
    m.start_server();

    auto commands = run.commands();
    // back() on an empty list is undefined, so the test has to stop here if nothing was run.
    ASSERT_FALSE(commands.empty());
    const auto& up = commands.back();
    EXPECT_EQ(up.argv, (Argv{"/opt/homebrew/bin/wg-quick", "up", conf().string()}));
    // wg-quick is a script that looks up its helpers on PATH, so the tool folders are put in front
    // of the PATH the process already had. The plist below lists the system's folders instead,
    // because at boot there is no such PATH to take over.
    EXPECT_EQ(up.env.at("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + (tmp / "bin").string());
    EXPECT_EQ(read_file(data() / "pf-nat.conf"), "nat on en1 from 10.8.0.0/24 to any -> (en1)\n");
    EXPECT_EQ(read_file(plist()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>EnvironmentVariables</key>\n"
              "\t<dict>\n"
              "\t\t<key>PATH</key>\n"
              "\t\t<string>/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
              "\t</dict>\n"
              "\t<key>KeepAlive</key>\n"
              "\t<false/>\n"
              "\t<key>Label</key>\n"
              "\t<string>net.ovrin.wireguard</string>\n"
              "\t<key>ProgramArguments</key>\n"
              "\t<array>\n"
              "\t\t<string>/opt/homebrew/bin/wg-quick</string>\n"
              "\t\t<string>up</string>\n"
              "\t\t<string>" + conf().string() + "</string>\n"
              "\t</array>\n"
              "\t<key>RunAtLoad</key>\n"
              "\t<true/>\n"
              "</dict>\n"
              "</plist>\n");
    // Readable by everyone and writable by the owner alone; launchd does not accept a daemon plist
    // that others may write to.
    EXPECT_EQ(file_mode(plist()), 0644u);
    EXPECT_TRUE(calls_of("launchctl").empty());  // takes effect at the next boot
}

// Now the tunnel is started directly with the bundle's bash and script, but at boot through
// ovrin-launch. That script lies in the data folder and not in the bundle, and gets the same
// command after `run --`.
TEST_F(Mac, InTheBundleTheBootDaemonGoesThroughTheLaunchScript) {
    fs::path contents = bundle();
    const std::string bash = (contents / "Helpers" / "bash").string();
    const std::string script = (contents / "Resources" / "wireguard" / "wg-quick").string();
    run.on({bash}, ok());
    run.on({(contents / "Helpers" / "wg").string(), "show"}, fails(1, "", "Unable to access interface\n"));
    m.start_server();
    EXPECT_EQ(run.calls().back(), (Argv{bash, script, "up", conf().string()}));
    std::string text = read_file(plist());
    const std::string args = "\t<array>\n"
                             "\t\t<string>" + (data() / "ovrin-launch").string() + "</string>\n"
                             "\t\t<string>run</string>\n"
                             "\t\t<string>--</string>\n"
                             "\t\t<string>" + bash + "</string>\n"
                             "\t\t<string>" + script + "</string>\n"
                             "\t\t<string>up</string>\n"
                             "\t\t<string>" + conf().string() + "</string>\n"
                             "\t</array>\n";
    // The command has to match what was just run, argument by argument, so that a boot gives the
    // same tunnel. Printing the text on failure shows the whole plist.
    EXPECT_NE(text.find(args), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(data() / "ovrin-launch"));
}

// The plist is written after the tunnel is up, so a failed wg-quick must leave none behind: a boot
// would repeat the failure.
TEST_F(Mac, StartFailures) {
    brewed();
    run.on({"/opt/homebrew/bin/wg", "show"}, fails(1, "", ""));
    run.on({"/opt/homebrew/bin/wg-quick"}, fails(1, "", "wg-quick: `wg-server' already exists\n"));
    try {
        m.start_server();
        FAIL();
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(), "Could not start WireGuard: wg-quick: `wg-server' already exists");
    }
    EXPECT_FALSE(fs::exists(plist()));

    // A LaunchDaemons folder that cannot be written does not spoil a start.
    run.on({"/opt/homebrew/bin/wg-quick"}, ok());
    fs::remove_all(root() / "Library");
    EXPECT_NO_THROW(m.start_server());
}

TEST_F(Mac, StopDropsTheBootDaemonOnceTheTunnelIsDown) {
    brewed();
    tmp.write("root/Library/LaunchDaemons/net.ovrin.wireguard.plist", "<plist/>\n");
    run.on({"/opt/homebrew/bin/wg", "show"}, fails(1, "", ""));
    // Keyed by the tool alone, so it answers for both stops in this test. What differs between
    // them is wg's answer about the tunnel.
    run.on({"/opt/homebrew/bin/wg-quick"}, fails(1, "", "wg-quick: `wg-server' is not a WireGuard interface\n"));
    m.stop_server();  // failed, but down anyway
    EXPECT_EQ(calls_of("/opt/homebrew/bin/wg-quick"),
              (std::vector<Argv>{{"/opt/homebrew/bin/wg-quick", "down", conf().string()}}));
    // The daemon goes because the tunnel is down, even though wg-quick reported a failure.
    EXPECT_FALSE(fs::exists(plist()));

    tmp.write("root/Library/LaunchDaemons/net.ovrin.wireguard.plist", "<plist/>\n");
    // The same wg-quick failure as before, but wg now shows an interface, so the stop ends in an
    // error and keeps the plist.
    run.on({"/opt/homebrew/bin/wg", "show"}, ok("interface: utun4\n"));
    try {
        m.stop_server();
        FAIL();
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(), "Could not stop WireGuard: wg-quick: `wg-server' is not a WireGuard interface");
    }
    EXPECT_TRUE(fs::exists(plist()));  // still running: still started at boot
}

// On macOS the interface is called utunN, a name picked when the tunnel starts, and wg does not
// know it as wg-server. The manager reads the real name from the file wg-quick leaves in
// /var/run/wireguard, and falls back to the configured one when there is no file.
TEST_F(Mac, WgKnowsTheTunnelByItsUtunName) {
    brewed();
    // Answers for utun4 alone, so the manager finds the tunnel just when it asks by the real name.
    run.on({"/opt/homebrew/bin/wg", "show", "utun4"}, ok("interface: utun4\n  listening port: 51820\n\n"));
    EXPECT_FALSE(m.is_running());  // no name file: asked as wg-server
    EXPECT_EQ(m.get_status(), "The WireGuard interface is not active.");
    utun("utun4");
    EXPECT_EQ(m._real_iface(), "utun4");
    EXPECT_TRUE(m.is_running());
    EXPECT_EQ(m.get_status(), "interface: utun4\n  listening port: 51820");
    EXPECT_EQ(run.calls().back(), (Argv{"/opt/homebrew/bin/wg", "show", "utun4"}));

    // Starting while up does nothing.
    run.clear_calls();
    m.start_server();
    EXPECT_TRUE(calls_of("/opt/homebrew/bin/wg-quick").empty());

    // Takes the tools away while the name file stays, so that file alone does not make the tunnel
    // count as running.
    fs::remove_all(root() / "opt");
    EXPECT_FALSE(m.is_running());
    EXPECT_EQ(m.get_status(), "WireGuard is not installed.");
}

}  // namespace
}  // namespace ovrin::wireguard::test
