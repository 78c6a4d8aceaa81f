/*
 * Checks the helpers that hide differences between systems: names and folders, the program's own
 * command line, restarting it with administrator rights, and closing a folder to other users.
 * ScopedPlatform makes the code believe it runs on a given system, so most branches are tested on
 * any host. The relaunch tests work in two stages: first the command line built for each system is
 * compared as text, then relaunch_elevated is run against fake pkexec and osascript tools. Where
 * quoting must survive a real Windows shell, a copy of the test tool is started and reports the
 * arguments it got.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "lib/testutil.h"
#include "shell/platform_native.h"
#include "shell/platform_utils.h"

namespace ovrin::shell::platform_utils {
namespace {

using std::chrono::milliseconds;
using testing::ScopedEnv;
using testing::TempDir;

TEST(PlatformUtils, NamesPerSystem) {
    // Darwin is the one name that is translated for display; an unknown system such as FreeBSD is
    // shown under its own name.
    const std::pair<const char*, const char*> cases[] = {
        {"Windows", "Windows"}, {"Darwin", "macOS"}, {"Linux", "Linux"}, {"FreeBSD", "FreeBSD"}};
    for (auto [system, name] : cases) {
        base::ScopedPlatform p(system);
        EXPECT_EQ(system_name(), system);
        EXPECT_EQ(platform_name(), name);
    }
}

TEST(PlatformUtils, DefaultDataDir) {
    struct Case {
        const char* system;
        const char* programdata;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {"Windows", "D:\\Data", "D:\\Data\\Ovrin"},
        {"Windows", nullptr, "C:\\ProgramData\\Ovrin"},
        {"Windows", "", "C:\\ProgramData\\Ovrin"},  // empty would make the folder relative
        {"Windows", "D:\\Datos \xe2\x82\xac \xd0\x96", "D:\\Datos \xe2\x82\xac \xd0\x96\\Ovrin"},
        {"Darwin", "D:\\Data", "/Library/Application Support/Ovrin"},
        {"Linux", nullptr, "/etc/ovrin"},
        {"FreeBSD", nullptr, "/etc/ovrin"},
    };
    for (const auto& c : cases) {
        base::ScopedPlatform p(c.system);
        ScopedEnv env("PROGRAMDATA", c.programdata);
        // Compared as UTF-8 text, since the folder may hold letters outside the local code page.
        // The Windows rows expect backslashes on other hosts too, where joining paths the usual
        // way would insert a forward slash.
        EXPECT_EQ(base::path_utf8(default_data_dir()), c.expected) << c.system;
    }
}

TEST(PlatformUtils, NoWindowFlagsOnlyOnWindows) {
    {
        base::ScopedPlatform p("Windows");
        EXPECT_EQ(no_window_flags(), 0x08000000u);
    }
    base::ScopedPlatform p("Darwin");
    EXPECT_EQ(no_window_flags(), 0u);
}

#ifndef _WIN32
TEST(PlatformUtils, IsAdminFollowsEffectiveUser) {
    base::ScopedPlatform p("Linux");
    // Compared with the real effective user, so the test holds both for root and for an ordinary
    // account.
    EXPECT_EQ(is_admin(), ::geteuid() == 0);
}
#endif

TEST(PlatformUtils, OwnCommandLineIsExecutableAndArguments) {
    const char* argv[] = {"whatever-name", "--agent", "two words"};
    // The stored arguments belong to the whole process and outlast this test, so a test that
    // checks them sets its own first.
    set_arguments(3, argv);
    auto cmd = own_command_line();
    ASSERT_EQ(cmd.size(), 3u);
    // The first word is replaced by the path of the running program: "whatever-name" comes from
    // the caller and need not lead to any file.
    EXPECT_EQ(base::utf8_path(cmd[0]).parent_path(), testing::own_folder());
    EXPECT_TRUE(std::filesystem::exists(base::utf8_path(cmd[0])));
    EXPECT_EQ(cmd[1], "--agent");
    EXPECT_EQ(cmd[2], "two words");
}

// Backslashes are doubled just where a quote follows, whether one inside the argument or the
// closing one. So a\"b becomes "a\\\"b": two backslashes for the one that was there and a third to
// escape the quote, while a\b keeps its single one.
TEST(Relaunch, WindowsParametersEachQuoted) {
    EXPECT_EQ(windows_runas_parameters({}), "");
    EXPECT_EQ(windows_runas_parameters({"--no-admin", "a b"}), "\"--no-admin\" \"a b\"");
    // What the C runtime must read back unchanged from the elevated command line.
    struct Case {
        std::string arg, quoted;
    } cases[] = {
        {"C:\\dir\\", "\"C:\\dir\\\\\""},           // a closing backslash would escape the quote
        {"say \"hi\"", "\"say \\\"hi\\\"\""},          // quotes inside
        {"a\\\"b", "\"a\\\\\\\"b\""},              // backslash right before a quote
        {"a\\b", "\"a\\b\""},                          // backslashes elsewhere stay single
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_runas_parameters({c.arg}), c.quoted) << c.arg;
}

// Two layers of quoting apply in a fixed order. The words are first quoted for the shell, then the
// whole line is escaped for the AppleScript string: it's becomes 'it'"'"'s', and after that its
// double quotes get a backslash. Swapping the steps would leave quotes that end the AppleScript
// string early.
TEST(Relaunch, MacScriptQuotesForShellAndAppleScript) {
    auto argv = macos_relaunch_argv({"/Applications/Ovrin Server.app/Contents/MacOS/Ovrin", "--no-admin", "it's"});
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "osascript");
    EXPECT_EQ(argv[1], "-e");
    EXPECT_EQ(argv[2],
              "do shell script \"'/Applications/Ovrin Server.app/Contents/MacOS/Ovrin' --no-admin 'it'\\\"'\\\"'s'\""
              " with administrator privileges");
    // A double quote or backslash in an argument must not end the AppleScript string.
    EXPECT_EQ(macos_relaunch_argv({"/x", "a\"b\\c"})[2],
              "do shell script \"/x 'a\\\"b\\\\c'\" with administrator privileges");
}

TEST(Relaunch, ShellQuote) {
    // Words made of harmless characters stay bare. The empty word needs '' or it would vanish from
    // the command line. Inside single quotes nothing can be escaped, so a single quote closes the
    // string, is written in double quotes, and the string is opened again.
    const std::pair<const char*, const char*> cases[] = {
        {"plain-word_1.2/x:y,z@%+=", "plain-word_1.2/x:y,z@%+="},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\"'\"'s'"},
        {"$HOME", "'$HOME'"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(Relaunch, LinuxPassesOnlySetDisplayAndLanguageVariables) {
    ScopedEnv display("DISPLAY", ":7");
    ScopedEnv xauth("XAUTHORITY", "/home/u/.Xauthority");
    ScopedEnv lang("LANG", "");        // empty: not passed
    ScopedEnv lc_all("LC_ALL", nullptr);  // unset: not passed
    ScopedEnv other("OVRIN_SECRET_TEST", "x");
    auto argv = linux_relaunch_argv("/usr/bin/pkexec", {"/opt/ovrin/ovrin-server", "--agent"});
    // Also guards the iterators below: with fewer than four words, begin() + 2 would lie past
    // end() - 2.
    ASSERT_GE(argv.size(), 4u);
    EXPECT_EQ(argv[0], "/usr/bin/pkexec");
    // pkexec starts its program with a cleaned environment, so the variables the window needs
    // travel as NAME=value words of env.
    EXPECT_EQ(argv[1], "env");
    EXPECT_EQ(argv[argv.size() - 2], "/opt/ovrin/ovrin-server");
    EXPECT_EQ(argv.back(), "--agent");
    // What lies between env and the last two words, the program and its argument, are the
    // assignments.
    std::vector<std::string> assigned(argv.begin() + 2, argv.end() - 2);
    auto has = [&](const std::string& a) { return std::find(assigned.begin(), assigned.end(), a) != assigned.end(); };
    EXPECT_TRUE(has("DISPLAY=:7"));
    EXPECT_TRUE(has("XAUTHORITY=/home/u/.Xauthority"));
    EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
    for (const auto& a : assigned) {
        EXPECT_FALSE(base::starts_with(a, "LANG=")) << a;
        EXPECT_FALSE(base::starts_with(a, "LC_ALL")) << a;
        EXPECT_FALSE(base::starts_with(a, "OVRIN_SECRET_TEST")) << a;
    }
}

#ifndef _WIN32
// Fake elevation tools on PATH: each records its arguments, then ends at once
// (the prompt was cancelled) or keeps running (the elevated copy started).
class RelaunchWithFakeTool : public ::testing::Test {
protected:
    // Writes a shell script in place of the elevation tool. It saves the arguments before its
    // process number, so once the pid file exists the arguments are complete. exec keeps the same
    // process number for the sleep, which lets TearDown kill it.
    void install(const std::string& tool, bool stays_alive) {
        // Stays true once set. TearDown kills nothing if every tool has ended by itself, because
        // the system may have given that number to another process.
        alive = alive || stays_alive;
        tmp.write("bin/" + tool,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (tmp / "args").string() +
                      "\necho $$ > " + (tmp / "pid").string() + "\n" + (stays_alive ? "exec /bin/sleep 30\n" : "exit 1\n"));
        std::filesystem::permissions(tmp / "bin" / tool, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> recorded_args() {
        // Waits up to 30 seconds (3000 times 10 ms) for the tool to be done writing.
        for (int i = 0; i < 3000 && !std::filesystem::exists(tmp / "pid"); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        return base::split_lines(testing::read_file(tmp / "args"));
    }
    void TearDown() override {
        if (alive && std::filesystem::exists(tmp / "pid")) ::kill(std::atoi(testing::read_file(tmp / "pid").c_str()), SIGKILL);
    }
    TempDir tmp;
    // The search path holds nothing but the fake tools, so a real pkexec or osascript is not found
    // and no prompt can appear. For the same reason the script calls sleep by its full path.
    ScopedEnv path{"PATH", (tmp / "bin").c_str()};
    bool alive = false;
};

TEST_F(RelaunchWithFakeTool, LinuxWithoutPkexecFailsAtOnce) {
    base::ScopedPlatform p("Linux");
    EXPECT_FALSE(relaunch_elevated(milliseconds(2000)));
}

TEST_F(RelaunchWithFakeTool, LinuxPromptCancelled) {
    base::ScopedPlatform p("Linux");
    install("pkexec", false);
    const char* argv[] = {"ovrin-server", "--no-admin"};
    set_arguments(2, argv);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(relaunch_elevated(milliseconds(30000)));
    // The tool ends at once with code 1, which must cut the 30 second watch short. The generous
    // limit leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(15000));  // did not wait the whole time
    auto args = recorded_args();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args.front(), "env");
    EXPECT_EQ(args[args.size() - 2], own_command_line()[0]);
    EXPECT_EQ(args.back(), "--no-admin");
}

TEST_F(RelaunchWithFakeTool, LinuxElevatedCopyAlive) {
    base::ScopedPlatform p("Linux");
    install("pkexec", true);
    // Still running after the 300 ms is what counts as success; the elevated copy is not waited
    // for any longer.
    EXPECT_TRUE(relaunch_elevated(milliseconds(300)));
}

TEST_F(RelaunchWithFakeTool, MacPromptCancelledAndAccepted) {
    base::ScopedPlatform p("Darwin");
    EXPECT_FALSE(relaunch_elevated(milliseconds(300)));  // no osascript at all
    install("osascript", false);
    const char* argv[] = {"ovrin-server"};
    set_arguments(1, argv);
    EXPECT_FALSE(relaunch_elevated(milliseconds(30000)));
    auto args = recorded_args();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "-e");
    EXPECT_EQ(args[1], "do shell script \"" + shell_quote(own_command_line()[0]) + "\" with administrator privileges");
    // Removes the number of the tool that has ended. If the next one were slow to write its own,
    // TearDown would otherwise read the old number and signal the wrong process.
    std::filesystem::remove(tmp / "pid");
    install("osascript", true);
    EXPECT_TRUE(relaunch_elevated(milliseconds(300)));
}

TEST_F(RelaunchWithFakeTool, OtherSystemsNeverRelaunch) {
    // This tool would make a relaunch succeed, so the refusal comes from the system's name alone,
    // and the absent args file shows that nothing was started.
    install("pkexec", true);
    base::ScopedPlatform p("FreeBSD");
    EXPECT_FALSE(relaunch_elevated(milliseconds(300)));
    EXPECT_FALSE(std::filesystem::exists(tmp / "args"));
}

TEST(StartedAndAlive, MissingProgramThrows) {
    // A program that cannot be started is an exception here, distinct from one that started and
    // then ended.
    EXPECT_THROW(started_and_alive({"/nonexistent/tool"}, milliseconds(100)), base::ProcessError);
}

#endif

#ifdef _WIN32
// The elevated copy is started by the shell: its path and every argument
// arrive as they left, letters outside ASCII included.
TEST(Relaunch, WindowsShellStartsTheCopyWithItsArguments) {
    TempDir tmp;
    auto dir = tmp.path() / base::utf8_path("Programas Jos\xc3\xa9");
    std::filesystem::create_directories(dir);
    auto copy = dir / base::utf8_path(testing::test_tool()).filename();
    std::filesystem::copy_file(base::utf8_path(testing::test_tool()), copy);
    // Holds the awkward cases of the quoting rules together: a closing backslash, inner quotes,
    // letters outside ASCII and an empty last argument that must not be lost.
    const std::vector<std::string> args = {"--no-admin", "C:\\dir\\", "say \"hi\"", "a\\\"b", "Se\xc3\xb1or \xe2\x82\xac", ""};
    std::vector<std::string> sent = {"save-args", base::path_utf8(tmp / "args")};
    sent.insert(sent.end(), args.begin(), args.end());
    ASSERT_TRUE(native::windows_shell_runas(base::path_utf8(copy), windows_runas_parameters(sent)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The copy runs as a process of its own, so the test polls for the file it writes and gives up
    // after 30 seconds.
    while (!std::filesystem::exists(tmp / "args") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(testing::tool_args(testing::read_file(tmp / "args")), args);
}
#endif

TEST(ElevationHint, PerSystem) {
    i18n::reset_for_tests();
    // Uses the texts in the source tree, so a key missing from the shipped translations makes the
    // test fail.
    i18n::set_texts_dir(std::filesystem::path(OVRIN_SOURCE_DIR) / "assets" / "i18n");
    const std::pair<const char*, const char*> cases[] = {{"Windows", "platform.elevation_windows"},
                                                         {"Darwin", "platform.elevation_macos"},
                                                         {"Linux", "platform.elevation_linux"},
                                                         {"FreeBSD", "platform.elevation_linux"}};
    for (auto [system, key] : cases) {
        base::ScopedPlatform p(system);
        EXPECT_EQ(elevation_hint(), i18n::t(key)) << system;
        // A hint equal to its own key would mean that no text was found; the comparison above
        // would not notice, as both sides would show the key.
        EXPECT_NE(elevation_hint(), key) << "text missing for " << system;
    }
    i18n::reset_for_tests();
}

#ifndef _WIN32
TEST(RestrictDir, OwnerOnlyOnUnix) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "data");
    // Opened to everybody first, so the 0700 below has to come from the call and not from the
    // umask.
    std::filesystem::permissions(tmp / "data", std::filesystem::perms::all);
    base::ScopedPlatform p("Linux");
    restrict_dir_to_admins(tmp / "data");
    EXPECT_EQ(testing::file_mode(tmp / "data"), 0700u);
    EXPECT_NO_THROW(restrict_dir_to_admins(tmp / "missing"));
}
#endif

TEST(RestrictDir, IcaclsOnWindowsResultIgnored) {
    base::ScopedPlatform p("Windows");
    {
        base::ScriptedRunner runner;
        // A failing icacls must not stop the caller: code 5 is swallowed, just as a tool that
        // cannot be started is further down.
        runner.on({"icacls"}, base::RunResult{5, "", "Access is denied.", false});
        EXPECT_NO_THROW(restrict_dir_to_admins("C:\\ProgramData\\Ovrin"));
        ASSERT_EQ(runner.calls().size(), 1u);
        // The administrators group and the system account are given by their well-known SIDs,
        // because their names differ between Windows languages. Dropping the inherited entries
        // leaves these two grants, and (OI)(CI) passes them on to files and subfolders.
        EXPECT_EQ(runner.calls()[0],
                  (std::vector<std::string>{"icacls", "C:\\ProgramData\\Ovrin", "/inheritance:r", "/grant:r",
                                            "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F"}));
    }
    base::ScriptedRunner none;  // icacls missing: nothing scripted answers
    EXPECT_NO_THROW(restrict_dir_to_admins("C:\\ProgramData\\Ovrin"));
}

TEST(RunQuiet, ReturnsCodeAndOutputWithoutThrowing) {
    // The test tool carries out its words in order: a line to standard output, one to the error
    // stream, then the exit code.
    auto r = run_quiet({testing::test_tool(), "out", "out", "err", "err", "exit", "3"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    // A nonzero exit code is an ordinary result, but a program that never started has none, so
    // that case throws.
    EXPECT_THROW(run_quiet({"/nonexistent/tool"}), base::ProcessError);
}

}  // namespace
}  // namespace ovrin::shell::platform_utils
