#include "base/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "lib/testutil.h"
#include "shell/runlock.h"

using namespace ovrin::base;
using namespace std::chrono_literals;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;
using ovrin::testing::test_tool;
using ovrin::testing::tool_args;

namespace {

// The test tool with these arguments.
std::vector<std::string> tool(std::vector<std::string> args) {
    args.insert(args.begin(), test_tool());
    return args;
}

// Waits up to `limit` for a process to be gone.
bool ends_within(long long pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ovrin::shell::process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(Process, CapturesOutputErrorAndCode) {
    auto r = run(tool({"out", "out", "err", "err", "out", "Conexi\xc3\xb3n \xe2\x82\xac", "exit", "3"}));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out\nConexi\xc3\xb3n \xe2\x82\xac\n");  // Windows' "\r\n" comes back as "\n"
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());
}

// Output that is not UTF-8 is in the console code page (netsh, sc and
// PowerShell on Windows write it so) and comes back in UTF-8; elsewhere bytes
// come back as they are.
TEST(Process, OutputOutsideUtf8) {
    auto r = run(tool({"bytes", "436f6e657869a26e20646520a07265610d0a"}));  // "Conexión de área" in code page 850 or 437
    ASSERT_TRUE(r.ok()) << r.err;
#ifdef _WIN32
    EXPECT_EQ(r.out, "Conexi\xc3\xb3n de \xc3\xa1rea\n");
#else
    EXPECT_EQ(r.out, "Conexi\xa2n de \xa0rea\r\n");
#endif
}

// Every argument reaches the tool as it left, whatever the system's command
// line has to do to carry it.
TEST(Process, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "say \"hi\"",
        "\"",
        R"(C:\My Tools\)",
        R"(\\server\share\)",
        R"(a\\"b)",
        R"(a \"b)",
        R"(trailing\\)",
        "'{0}|{1}' -f $_.InterfaceAlias",
        "Conexi\xc3\xb3n de \xc3\xa1rea local \xe2\x82\xac \xf0\x9f\x94\x91",
        "--flag=a b",
    };
    std::vector<std::string> argv = tool({"args"});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(tool_args(r.out), args);
#ifdef _WIN32
    // Programs that split their command line with the shell's function read it the same way.
    argv[1] = "shell-args";
    r = run(argv);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(tool_args(r.out), args);
#endif
}

// A program whose own path holds blanks and letters outside ASCII (an install
// folder under a user's name) is found and started.
TEST(Process, ProgramPathWithBlanksAndAccents) {
    TempDir d;
    fs::path dir = d.path() / utf8_path("Archivos de programa \xc3\x91" "and\xc3\xba");
    fs::create_directories(dir);
    fs::path copy = dir / utf8_path(test_tool()).filename();
    fs::copy_file(utf8_path(test_tool()), copy);
    auto r = run({path_utf8(copy), "args", "x y"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(tool_args(r.out), std::vector<std::string>{"x y"});
    EXPECT_EQ(which(path_utf8(copy)), path_utf8(copy));
}

TEST(Process, RunsInTheGivenFolder) {
    TempDir d;
    fs::path dir = d.path() / utf8_path("carpeta \xc3\xa9");
    fs::create_directories(dir);
    Command c;
    c.argv = tool({"cwd"});
    c.cwd = path_utf8(dir);
    auto r = run(c);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(fs::equivalent(utf8_path(trim(r.out)), dir)) << r.out;
}

TEST(Process, FeedsStandardInput) {
    Command c;
    c.argv = tool({"cat"});
    c.input = std::string(200000, 'x');  // larger than a pipe buffer
    c.input->append("\r\n\x01 \xc3\xb1 end");
    auto r = run(c);
    EXPECT_TRUE(r.ok()) << r.err;
    std::string expected = *c.input;
#ifdef _WIN32
    expected.erase(200000, 1);  // Windows tools' "\r\n" comes back as "\n"
#endif
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
}

// A tool that ends (or closes its input) without reading everything, e.g. one
// that refuses its arguments at once, must not take this process down.
TEST(Process, ToolThatLeavesItsInputUnreadIsNoCrash) {
    Command c;
    c.argv = tool({"err", "refused", "exit", "2"});
    c.input = std::string(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) {
        auto r = run(c);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "refused\n");
    }
}

// The time limit ends the tool and what it started, even a child that holds
// the tool's output open.
TEST(Process, TimeLimitEndsTheToolAndItsChildren) {
    TempDir d;
    auto start = std::chrono::steady_clock::now();
    auto r = run(tool({"child", path_utf8(d / "child.pid"), "sleep", "60000"}), 4s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.code, -1);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    auto pid = read_text(d / "child.pid");
    ASSERT_TRUE(pid.has_value()) << "the tool did not start its child within the time limit";
    EXPECT_TRUE(ends_within(std::stoll(*pid), 10s)) << "child " << *pid << " outlived the time limit";
}

#ifndef _WIN32
// A tool must not inherit this process's files and sockets (a daemon it starts
// would keep them open).
TEST(Process, ToolsGetNoneOfOurDescriptors) {
    int fd = ::dup(2);  // dup() leaves close-on-exec off
    ASSERT_GE(fd, 3);
    auto r = run({"sh", "-c", "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi"});
    ::close(fd);
    EXPECT_EQ(r.out, "closed\n");
}
#endif

TEST(Process, MissingToolIsAnError) {
    // qemu's user mode runs posix_spawn's child without sharing its memory, so
    // a failed exec reaches the caller as the child's exit status 127.
    if (ovrin::testing::emulated()) GTEST_SKIP() << "posix_spawn cannot report a failed exec under qemu";
    EXPECT_THROW(run({"/nonexistent/tool-xyz"}), ProcessError);
    EXPECT_THROW(run({"no-such-tool-xyz"}), ProcessError);
    EXPECT_THROW(run(std::vector<std::string>{}), ProcessError);
    EXPECT_THROW(start({{"/nonexistent/tool-xyz"}}), ProcessError);
}

// Names are compared as the system does: on Windows "Path" and "PATH" are one variable.
TEST(Process, EnvironmentAddAndRemove) {
    ScopedEnv remove("OVRIN_T_REMOVE", "1");
    ScopedEnv other_case("OVRIN_T_CASE", "old");
    Command c;
    c.argv = tool({"env", "OVRIN_T_ADD", "env", "OVRIN_T_REMOVE", "env", "OVRIN_T_CASE"});
    c.env["OVRIN_T_ADD"] = "here \xc3\xb1";
    c.env["ovrin_t_case"] = "new";
    c.unset_env = {"OVRIN_T_REMOVE"};
#ifdef _WIN32
    EXPECT_EQ(run(c).out, "here \xc3\xb1\n<unset>\nnew\n");
#else
    EXPECT_EQ(run(c).out, "here \xc3\xb1\n<unset>\nold\n");
#endif
}

TEST(ScriptedRunner, AnswersByLongestPrefixAndRecords) {
    ScriptedRunner fake;
    fake.on({"wg"}, RunResult{1, "", "generic", false});
    fake.on({"wg", "genkey"}, RunResult{0, "KEY\n", "", false});
    EXPECT_EQ(run({"wg", "genkey"}).out, "KEY\n");
    EXPECT_EQ(run({"wg", "show"}).err, "generic");
    EXPECT_THROW(run({"ip", "link"}), ProcessError);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"wg", "show"}));
}

TEST(ScriptedRunner, RestoresTheRealRunner) {
    { ScriptedRunner fake; }
    EXPECT_EQ(run(tool({"out", "real"})).out, "real\n");
}

TEST(StartedTool, WaitGivesWhatRunGives) {
    Command c;
    c.argv = tool({"cat", "err", "err", "exit", "4"});
    c.input = std::string(200000, 'x');  // more than the pipe takes at the start
    StartedTool t = start(c);
    ASSERT_TRUE(t.valid());
    RunResult r = t.wait();
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out.size(), 200000u);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(t.valid());
    EXPECT_THROW(t.wait(), ProcessError);
}

TEST(StartedTool, ToolsRunWhileTheCallerGoesOn) {
    TempDir d;
    const auto mark = d / "b-ran";
    // `a` can only end once `b` has run: if start() waited for its tool, or the
    // two could not run at the same time, `a` would run into its time limit.
    Command a;
    a.argv = tool({"wait-for", path_utf8(mark)});
    a.timeout = 60s;
    StartedTool ta = start(a);
    StartedTool tb = start({tool({"touch", path_utf8(mark)})});
    RunResult ra = ta.wait();
    EXPECT_TRUE(ra.ok()) << "timed out: " << ra.timed_out;
    EXPECT_TRUE(tb.wait().ok());
}

TEST(StartedTool, TimeLimitCountsFromTheStart) {
    Command c;
    c.argv = tool({"sleep", "30000"});
    c.timeout = 4s;
    StartedTool t = start(c);
    std::this_thread::sleep_for(4500ms);  // the caller busy elsewhere past the limit
    auto begin = std::chrono::steady_clock::now();
    RunResult r = t.wait();
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);  // counted from wait(), it would take 4 s
}

// A tool nobody waits for is still waited for, not killed and not left behind.
TEST(StartedTool, DroppedToolIsWaitedFor) {
    TempDir d;
    fs::path mark = d / "done";
    {
        StartedTool t = start({tool({"sleep", "200", "out", "lots of output", "touch", path_utf8(mark)})});
    }
    EXPECT_TRUE(fs::exists(mark));
}

TEST(ScriptedRunner, AnswersAStartedToolAtItsStart) {
    ScriptedRunner fake;
    int answered = 0;
    fake.on({"wg", "set"}, [&](const Command&) {
        ++answered;
        return RunResult{0, "done", "", false};
    });
    StartedTool t = start({{"wg", "set"}});
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(t.wait().out, "done");
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_THROW(start({{"ip", "link"}}), ProcessError);
}
