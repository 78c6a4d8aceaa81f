/*
 * Checks the macOS launcher, a script copied from the application bundle into the data folder,
 * through which the background daemons are started. Bundle builds a pretend application, data
 * folder and LaunchDaemons folder under a temp root; the first group of tests puts small scripts
 * in it to check how the C++ side fills, installs, wraps, migrates and uninstalls. The second
 * group builds on it with Shipped, which installs the script from the source tree and really runs
 * it. launchctl is a stub that records its calls, so tests can compare which jobs were touched and
 * in what order.
 */
#include "shell/mac_launcher.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/config.h"
#include "base/platform.h"
#include "base/process.h"
#include "shell/host_paths.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"

namespace ovrin::shell::mac_launcher {
namespace {

using testing::StubTools;
using testing::TempDir;
using testing::read_file;
using Argv = std::vector<std::string>;

// A packaged macOS application in a temp folder: the bundle with its script, a
// data folder and /Library/LaunchDaemons under a pretend root.
struct Bundle {
    // Leaves everything ready for install except the data folder, which install has to create. The
    // platform is forced to Darwin and the host paths point at the temp root, so the tests also
    // run on other systems.
    explicit Bundle(const std::string& script = "#!/bin/sh\nexit 0\n")
        : app(tools.root() / "Applications" / "Ovrin Server.app"),
          exe(app / "Contents" / "MacOS" / "Ovrin Server"),
          platform("Darwin"),
          paths(tools.root(), exe) {
        fs::create_directories(exe.parent_path());
        // An empty file is enough: the tests compare its path and never start it.
        std::ofstream(exe) << "";
        set_script(script);
        fs::create_directories(launchd());
        cfg.data_dir = tools.root() / "Library" / "Application Support" / "Ovrin";
        // The two trailing slashes are deliberate: the filled script must show the address without
        // them.
        cfg.backend_base_url = "https://api.example.test//";
        cfg.refresh_endpoint = "/api/token/refresh/";
        cfg.unregister_endpoint = "/api/ovrin/device/unregister/";
    }
    void set_script(const std::string& text) const {
        fs::create_directories(app / "Contents" / "Resources");
        std::ofstream(app / "Contents" / "Resources" / "ovrin-launch") << text;
    }
    fs::path launchd() const { return tools.root() / "Library" / "LaunchDaemons"; }
    fs::path installed() const { return cfg.data_dir / "ovrin-launch"; }

    // Declaration order matters here. tools provides the root that app is built on, exe is built
    // on app, and paths needs both root and exe. Destruction runs backwards, so the platform and
    // path overrides are undone before the temp root goes away.
    StubTools tools;
    fs::path app, exe;
    base::ScopedPlatform platform;
    ScopedHostPaths paths;
    LauncherConfig cfg;
};

TEST(MacLauncher, OutsideTheMacBundleEverythingIsANoOp) {
    TempDir data;
    LauncherConfig cfg{data.path() / "Ovrin", "https://x", "/r/", "/u/"};
    Argv cmd{"/usr/bin/ovrin-server", "--agent"};
    {
        Bundle b;  // a bundle, but on Linux
        // Overrides the Darwin set by the bundle until the end of this block, and is undone before
        // the bundle's own setting.
        base::ScopedPlatform linux("Linux");
        EXPECT_FALSE(available());
        EXPECT_EQ(wrap(cmd, b.cfg), cmd);
        EXPECT_FALSE(fs::exists(b.installed()));
    }
    for (const char* system : {"Darwin", "Windows", "Linux"}) {
        base::ScopedPlatform p(system);  // this test program is no application bundle
        EXPECT_FALSE(available()) << system;
        // Without a launcher the command comes back unchanged, so callers can wrap whatever they
        // start without asking about the system first.
        EXPECT_EQ(wrap(cmd, cfg), cmd) << system;
        EXPECT_FALSE(install(cfg)) << system;
        EXPECT_EQ(uninstall(cfg), (std::pair<bool, std::string>{false, "ovrin-launch"})) << system;
    }
    // The refused installs must not leave so much as an empty data folder behind.
    EXPECT_FALSE(fs::exists(data.path() / "Ovrin"));
}

TEST(MacLauncher, TakesItsValuesFromTheDesktopConfiguration) {
    TempDir tmp;
    fs::path ini = tmp.write("config.ini", "[backend]\nbase_url = https://api.example.test/\n"
                                           "refresh_endpoint = /r/\n[agent]\ndata_dir = " +
                                               (tmp / "Ovrin").string() + "\n");
    // The trailing slash of base_url is dropped. The file sets no unregister endpoint, so the
    // value checked last is the built-in default.
    LauncherConfig cfg = launcher_config(Config(ini));
    EXPECT_EQ(cfg.data_dir, tmp / "Ovrin");
    EXPECT_EQ(cfg.backend_base_url, "https://api.example.test");
    EXPECT_EQ(cfg.refresh_endpoint, "/r/");
    EXPECT_EQ(cfg.unregister_endpoint, "/api/ovrin/device/unregister/");
}

TEST(MacLauncher, BundleWithoutTheScriptIsNotAvailable) {
    Bundle b;
    fs::remove(b.app / "Contents" / "Resources" / "ovrin-launch");
    EXPECT_FALSE(available());
}

TEST(MacLauncher, InstallFillsThePlaceholders) {
    // @DATA_DIR@ appears twice because a fill that replaced just the first occurrence would leave
    // a broken script.
    Bundle b("A='@APP_PATH@'\nD='@DATA_DIR@'\nB='@BASE_URL@'\nR='@REFRESH_ENDPOINT@' U='@UNREGISTER_ENDPOINT@'\n"
             "again '@DATA_DIR@'\n");
    ASSERT_TRUE(available());
    auto path = install(b.cfg);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, b.installed());
    EXPECT_EQ(read_file(*path), "A='" + b.app.string() + "'\nD='" + b.cfg.data_dir.string() +
                                    "'\nB='https://api.example.test'\n"
                                    "R='/api/token/refresh/' U='/api/ovrin/device/unregister/'\n"
                                    "again '" + b.cfg.data_dir.string() + "'\n");
    // Has to be executable, since it is run by its path as the first word of a command.
    EXPECT_EQ(testing::file_mode(*path), 0755u);

    b.set_script("new version\n");  // rewritten on every call
    install(b.cfg);
    EXPECT_EQ(read_file(b.installed()), "new version\n");
}

TEST(MacLauncher, ValuesStayDataInsideTheScriptsQuotes) {
    Bundle b("#!/bin/sh\nprintf '%s' '@DATA_DIR@' > \"$0.out\"\n");
    // The value sits between single quotes in the script, so its own single quote would end the
    // string and let the shell run what follows. The filled script prints the value into a file
    // next to itself, and the text there must match the folder name character for character.
    b.cfg.data_dir = b.tools.root() / "it's $(touch pwned) `x`";
    auto path = install(b.cfg);
    ASSERT_TRUE(path);
    ASSERT_EQ(base::run({"/bin/sh", path->string()}).code, 0);
    EXPECT_EQ(read_file(path->string() + ".out"), b.cfg.data_dir.string());
    EXPECT_FALSE(fs::exists(b.cfg.data_dir / "pwned"));
}

TEST(MacLauncher, WrapPutsTheScriptInFront) {
    Bundle b;
    // The word run selects the script's mode, and -- separates it from the command, so --agent
    // stays an argument of the program.
    EXPECT_EQ(wrap({b.exe.string(), "--agent"}, b.cfg),
              (Argv{b.installed().string(), "run", "--", b.exe.string(), "--agent"}));
}

TEST(MacLauncher, UninstallReportsTheScriptsOutcome) {
    // The detail is the script's output with surrounding blanks trimmed. On failure the error
    // stream wins: the second script prints "out" and " launchd said no ", and the latter is
    // reported. Standard output is the fallback when the error stream is empty, as in the third.
    struct Case {
        std::string script;
        bool ok;
        std::string detail;
    } cases[] = {
        {"#!/bin/sh\necho removed\nexit 0\n", true, "removed"},
        {"#!/bin/sh\necho out\necho ' launchd said no ' >&2\nexit 3\n", false, "launchd said no"},
        {"#!/bin/sh\necho only stdout\nexit 1\n", false, "only stdout"},
    };
    for (const auto& c : cases) {
        Bundle b(c.script);
        // The script has not been installed at this point: uninstall copies it out of the bundle
        // itself before running it.
        EXPECT_EQ(uninstall(b.cfg), (std::pair<bool, std::string>{c.ok, c.detail})) << c.script;
    }
}

TEST(MacLauncher, UninstallFailsWhenTheScriptCannotBeInstalled) {
    Bundle b;
    fs::create_directories(b.cfg.data_dir.parent_path());
    // A plain file in the place of the data folder makes installing fail. Its parent has to exist
    // first, or this write would fail and leave the path free.
    std::ofstream(b.cfg.data_dir) << "a file where the folder should be";
    base::LogCapture log;
    // With no script to run there is no output to report, so the detail is the script's name, the
    // same answer as outside a bundle. The cause goes to the log.
    EXPECT_EQ(uninstall(b.cfg), (std::pair<bool, std::string>{false, "ovrin-launch"}));
    EXPECT_TRUE(log.contains("no se pudo instalar " + b.installed().string()));
}

TEST(MacLauncher, UninstallGivesUpAfter120Seconds) {
    Bundle b;
    // Stands in for starting processes and keeps the commands with their timeouts, so the test
    // sees the 120 seconds asked for without waiting for them.
    base::ScriptedRunner runner;
    base::RunResult late;
    late.timed_out = true;
    runner.on({b.installed().string(), "uninstall"}, late);
    auto [ok, detail] = uninstall(b.cfg);
    EXPECT_FALSE(ok);
    EXPECT_NE(detail.find("timed out after 120 seconds"), std::string::npos) << detail;
    ASSERT_EQ(runner.commands().size(), 1u);
    EXPECT_EQ(runner.commands()[0].timeout, std::chrono::seconds(120));
}

// Builds a launchd property list for one daemon. The text goes in without XML escaping, so the
// label and arguments must not contain & or <. RunAtLoad and PATH are there to show that a rewrite
// keeps keys it has no business with.
std::string daemon_plist(const std::string& label, const Argv& args) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key><string>" + label + "</string>\n  <key>ProgramArguments</key>\n  <array>\n";
    for (const auto& a : args) out += "    <string>" + a + "</string>\n";
    out += "  </array>\n  <key>RunAtLoad</key><true/>\n"
           "  <key>EnvironmentVariables</key><dict><key>PATH</key><string>/opt/homebrew/bin:/usr/bin</string></dict>\n"
           "</dict>\n</plist>\n";
    return out;
}

// The parts of a rewritten property list that matter: arguments and kept keys.
struct Parsed {
    Argv args;
    std::string path_env;
    bool run_at_load = false;
};

// Reads a property list back through libplist, so the tests do not depend on how the rewritten
// file is laid out. A file that cannot be parsed gives an empty Parsed, which then fails the
// comparisons.
Parsed parse(const fs::path& p) {
    std::string text = read_file(p);
    plist_t root = nullptr;
#ifdef OVRIN_PLIST_FROM_MEMORY_FORMAT
    // This form of the libplist call has a fourth parameter that reports the detected format; null
    // says it is not wanted.
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root, nullptr);
#else
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
#endif
    Parsed out;
    if (!root) return out;
    plist_t args = plist_dict_get_item(root, "ProgramArguments");
    for (uint32_t i = 0; args && i < plist_array_get_size(args); ++i) {
        char* s = nullptr;
        // libplist hands out a copy of the string, which the caller has to free. The items
        // themselves belong to root and go with it in plist_free.
        plist_get_string_val(plist_array_get_item(args, i), &s);
        out.args.emplace_back(s);
        free(s);
    }
    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(plist_dict_get_item(root, "EnvironmentVariables"), "PATH"), &s);
    if (s) out.path_env = s;
    free(s);
    uint8_t b = 0;
    plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &b);
    out.run_at_load = b != 0;
    plist_free(root);
    return out;
}

TEST(MacLauncher, MigrateRoutesOldDaemonsThroughTheScriptOnce) {
    Bundle b;
    fs::path agent = b.launchd() / "net.ovrin.agent.plist";
    fs::path tunnel = b.launchd() / "net.ovrin.wireguard.plist";
    // Both daemons start out the old way, with the program itself as the first argument.
    std::ofstream(agent) << daemon_plist("net.ovrin.agent", {b.exe.string(), "--agent"});
    std::ofstream(tunnel) << daemon_plist("net.ovrin.wireguard", {"/opt/homebrew/bin/wg-quick", "up", "wg-server"});

    base::LogCapture log;
    migrate(b.cfg);
    std::string script = b.installed().string();
    Parsed a = parse(agent), t = parse(tunnel);
    // The old arguments follow unchanged after the script, run and --, just as wrap would build
    // them.
    EXPECT_EQ(a.args, (Argv{script, "run", "--", b.exe.string(), "--agent"}));
    EXPECT_EQ(t.args, (Argv{script, "run", "--", "/opt/homebrew/bin/wg-quick", "up", "wg-server"}));
    for (const Parsed* p : {&a, &t}) {
        EXPECT_TRUE(p->run_at_load);
        EXPECT_EQ(p->path_env, "/opt/homebrew/bin:/usr/bin");
    }
    // only the agent is reloaded
    EXPECT_EQ(b.tools.calls("launchctl"), (std::vector<Argv>{{"launchctl", "unload", agent.string()},
                                                             {"launchctl", "load", "-w", agent.string()}}));
    EXPECT_TRUE(log.contains("net.ovrin.agent pasa por ovrin-launch"));
    EXPECT_TRUE(log.contains("net.ovrin.wireguard pasa por ovrin-launch"));

    // A second migration must recognise its own work. Wrapping again would put the script in front
    // of itself, and any rewrite or reload would show up in the file texts or the recorded calls.
    std::string agent_text = read_file(agent), tunnel_text = read_file(tunnel);
    b.tools.clear_calls();
    migrate(b.cfg);
    EXPECT_EQ(read_file(agent), agent_text);
    EXPECT_EQ(read_file(tunnel), tunnel_text);
    EXPECT_TRUE(b.tools.calls().empty());
}

TEST(MacLauncher, MigrateSkipsWhatItCannotReadOrUse) {
    Bundle b;
    fs::path agent = b.launchd() / "net.ovrin.agent.plist";
    fs::path tunnel = b.launchd() / "net.ovrin.wireguard.plist";
    std::ofstream(agent) << "<plist><dict><key>Label";                  // broken
    std::ofstream(tunnel) << daemon_plist("net.ovrin.wireguard", {});  // no arguments
    std::string before = read_file(tunnel);
    migrate(b.cfg);
    // A list that cannot be parsed is kept byte for byte rather than replaced by an empty one.
    EXPECT_EQ(read_file(agent), "<plist><dict><key>Label");
    EXPECT_EQ(read_file(tunnel), before);
    EXPECT_TRUE(b.tools.calls().empty());

    base::ScopedPlatform linux("Linux");  // and outside macOS it touches nothing
    // This list is valid and would be migrated on macOS, so the platform alone explains why it
    // stays the same.
    std::ofstream(agent) << daemon_plist("net.ovrin.agent", {b.exe.string(), "--agent"});
    before = read_file(agent);
    migrate(b.cfg);
    EXPECT_EQ(read_file(agent), before);
}

}  // namespace
}  // namespace ovrin::shell::mac_launcher

namespace ovrin::shell::mac_launcher {
namespace {

// The launch script shipped in the bundle, driven the way launchd and the
// application drive it. It is POSIX sh, so it runs here too.
struct Shipped : Bundle {
    // Member initializers run before this body, so the script is already installed and the data
    // folder exists when files are added to it. Those files give the clean-up something to delete.
    Shipped() : Bundle(read_file(fs::path(OVRIN_SOURCE_DIR) / "packaging" / "macos" / "ovrin-launch")) {
        fs::create_directories(cfg.data_dir / "clients");
        std::ofstream(cfg.data_dir / "agent.yaml") << "device_token: t\n";
        fs::create_directories(tools.state() / "launchd");
        for (const char* label : {"net.ovrin.agent", "net.ovrin.wireguard"}) {
            std::ofstream(launchd() / (std::string(label) + ".plist")) << "<plist/>";
            std::ofstream(tools.state() / "launchd" / (std::string(label) + ".plist")).flush();
        }
    }
    // Installed while the application still exists, run the way launchd runs it.
    base::RunResult launch(std::vector<std::string> args) {
        base::Command cmd;
        // Runs the installed copy, not the one in the bundle, so it still works after a test has
        // deleted the application.
        cmd.argv = {script.string()};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        return base::run(cmd);
    }
    bool plists_left() const {
        // True while either list is left, so a false result proves that both are gone.
        return fs::exists(launchd() / "net.ovrin.agent.plist") || fs::exists(launchd() / "net.ovrin.wireguard.plist");
    }

    // Sends the script to the pretend LaunchDaemons folder instead of the system's. It has to be
    // set before any launch and stays set as long as the object lives.
    testing::ScopedEnv launchd_env{"OVRIN_LAUNCHD_DIR", launchd().c_str()};
    // Runs once Bundle is complete, so cfg is filled in. If install fails the path is empty and
    // launches cannot work.
    fs::path script = install(cfg).value_or("");
};

TEST(LaunchScript, RunsTheCommandWhileTheApplicationExists) {
    Shipped s;
    auto r = s.launch({"run", "--", "/bin/echo", "a", "b c", "$HOME"});
    EXPECT_EQ(r.code, 0) << r.err;
    // "b c" arrives as one argument and $HOME is not expanded: the script passes words on without
    // letting the shell split or interpret them again.
    EXPECT_EQ(r.out, "a b c $HOME\n");
    EXPECT_TRUE(s.tools.calls("launchctl").empty());
    EXPECT_TRUE(s.plists_left());
}

TEST(LaunchScript, CleansUpOnceTheApplicationIsGone) {
    Shipped s;
    fs::remove_all(s.app);
    auto r = s.launch({"run", "--", "/bin/echo", "should not run"});
    EXPECT_EQ(r.code, 0) << r.err;
    // With the application gone the command is not run at all, yet the exit code is 0. The script
    // deletes the lists, the data folder and with it its own file.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(s.plists_left());
    EXPECT_FALSE(fs::exists(s.cfg.data_dir));
    // The order is part of the check: the tunnel's job goes first, the agent's last.
    EXPECT_EQ(s.tools.calls("launchctl"), (std::vector<Argv>{{"launchctl", "remove", "net.ovrin.wireguard"},
                                                             {"launchctl", "remove", "net.ovrin.agent"}}));
}

TEST(LaunchScript, UninstallRemovesEverythingOrSaysWhy) {
    {
        Shipped s;
        auto [ok, detail] = uninstall(s.cfg);
        EXPECT_TRUE(ok) << detail;
        EXPECT_FALSE(fs::exists(s.app));
        EXPECT_FALSE(fs::exists(s.cfg.data_dir));
        EXPECT_FALSE(s.plists_left());
    }
    {
        Shipped s;  // a data folder that is not ours to delete whole stays, and that is said
        // Changed after construction, so uninstall installs the script afresh in this folder and
        // runs it from there.
        s.cfg.data_dir = s.tools.root() / "srv";
        auto [ok, detail] = uninstall(s.cfg);
        // A partial removal counts as a failure even though the application itself is gone, so the
        // caller has a reason to show what was left.
        EXPECT_FALSE(ok);
        EXPECT_NE(detail.find("left " + s.cfg.data_dir.string() + " in place"), std::string::npos) << detail;
        EXPECT_TRUE(fs::exists(s.cfg.data_dir / "ovrin-launch"));
        EXPECT_FALSE(fs::exists(s.app));
    }
}

}  // namespace
}  // namespace ovrin::shell::mac_launcher
