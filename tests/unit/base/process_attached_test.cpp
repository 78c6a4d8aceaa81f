/*
 * Runs the test tool through run_attached and checks that its exit status comes back, that its
 * arguments arrive unchanged, and that 127 stands for a program that could not start.
 */
#include "base/process_attached.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "lib/testutil.h"

using ovrin::base::run_attached;
using ovrin::testing::TempDir;
using ovrin::testing::test_tool;
using ovrin::testing::tool_args;

TEST(RunAttached, GivesTheExitStatusAndTheArgumentsUnchanged) {
    EXPECT_EQ(run_attached({test_tool(), "exit", "7"}), 7);
    EXPECT_EQ(run_attached({test_tool()}), 0);

    TempDir dir;
    const auto saved = dir / "args";
    const std::vector<std::string> args = {"two words", "", "quote\"inside", "back\\slash\\"};
    // The tool saves its arguments to a file because run_attached gives back a status, not output.
    std::vector<std::string> argv = {test_tool(), "save-args", ovrin::base::path_utf8(saved)};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_attached(argv), 0);
    EXPECT_EQ(tool_args(ovrin::testing::read_file(saved)), args);
}

TEST(RunAttached, AProgramThatCannotStartIs127) {
    EXPECT_EQ(run_attached({"ovrin-no-such-program"}), 127);
    EXPECT_EQ(run_attached({}), 127);
}
