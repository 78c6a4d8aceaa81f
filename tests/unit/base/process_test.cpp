#include "base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

using namespace ovrin::base;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputErrorAndCode) {
    auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());
}

TEST(Process, FeedsStandardInput) {
    Command c;
    c.argv = {"cat"};
    c.input = std::string(200000, 'x');  // larger than a pipe buffer
    auto r = run(c);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 200000u);
}

// A tool that ends (or closes its input) without reading everything, e.g. one
// that refuses its arguments at once, must not take this process down.
TEST(Process, ToolThatLeavesItsInputUnreadIsNoCrash) {
    Command c;
    c.argv = {"sh", "-c", "exec 0<&-; echo refused >&2; exit 2"};
    c.input = std::string(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) {
        auto r = run(c);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "refused\n");
    }
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    auto start = std::chrono::steady_clock::now();
    auto r = run({"sh", "-c", "sleep 30 & sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 30 s of the grandchild
}

// A tool must not inherit this process's files and sockets (a daemon it starts
// would keep them open).
TEST(Process, ToolsGetNoneOfOurDescriptors) {
    int fd = ::dup(2);  // dup() leaves close-on-exec off
    ASSERT_GE(fd, 3);
    auto r = run({"sh", "-c", "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi"});
    ::close(fd);
    EXPECT_EQ(r.out, "closed\n");
}

TEST(Process, MissingToolIsAnError) {
    EXPECT_THROW(run({"/nonexistent/tool-xyz"}), ProcessError);
    EXPECT_THROW(run({"no-such-tool-xyz"}), ProcessError);
}

TEST(Process, EnvironmentAddAndRemove) {
    ::setenv("OVRIN_T_REMOVE", "1", 1);
    Command c;
    c.argv = {"sh", "-c", "echo \"${OVRIN_T_ADD:-none}-${OVRIN_T_REMOVE:-gone}\""};
    c.env["OVRIN_T_ADD"] = "here";
    c.unset_env = {"OVRIN_T_REMOVE"};
    EXPECT_EQ(run(c).out, "here-gone\n");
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
    EXPECT_EQ(run({"echo", "real"}).out, "real\n");
}

TEST(StartedTool, WaitGivesWhatRunGives) {
    Command c;
    c.argv = {"sh", "-c", "cat; echo err >&2; exit 4"};
    c.input = std::string(200000, 'x');  // more than the pipe takes at the start
    StartedTool t = start(c);
    ASSERT_TRUE(t.valid());
    RunResult r = t.wait();
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out.size(), 200000u);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(t.valid());
    EXPECT_THROW(t.wait(), ProcessError);
    EXPECT_THROW(start({{"/nonexistent/tool-xyz"}}), ProcessError);
}

TEST(StartedTool, ToolsRunWhileTheCallerGoesOn) {
    char dir[] = "/tmp/ovrin-started-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string mark = std::string(dir) + "/b-ran";
    // `a` can only end once `b` has run: if start() waited for its tool, or the
    // two could not run at the same time, `a` would run into its time limit.
    Command a;
    a.argv = {"sh", "-c", "until [ -e " + mark + " ]; do sleep 0.02; done"};
    a.timeout = 60s;
    StartedTool ta = start(a);
    StartedTool tb = start({{"touch", mark}});
    RunResult ra = ta.wait();
    EXPECT_TRUE(ra.ok()) << "timed out: " << ra.timed_out;
    EXPECT_TRUE(tb.wait().ok());
    ::unlink(mark.c_str());
    ::rmdir(dir);
}

TEST(StartedTool, TimeLimitCountsFromTheStart) {
    Command c;
    c.argv = {"sh", "-c", "sleep 30 & sleep 30"};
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
    char dir[] = "/tmp/ovrin-started-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string mark = std::string(dir) + "/done";
    {
        StartedTool t = start({{"sh", "-c", "sleep 0.2; echo lots of output; touch " + mark}});
    }
    EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
    ::unlink(mark.c_str());
    ::rmdir(dir);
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
