/*
 * Checks the log line format through LogCapture and then the switch to a log file, including a
 * folder that cannot be created.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "lib/testutil.h"

using namespace ovrin::base;

TEST(Log, LineFormatAndLevelNames) {
    LogCapture cap;
    auto lg = logger("tandrel.websocket.notify");
    lg->info("hello {}", 1);
    lg->warn("careful");
    lg->error("bad");
    lg->debug("hidden");
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) tandrel\.websocket\.notify: .*)");
    auto text = cap.text();
    int n = 0;
    for (auto& l : split_lines(text)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        ++n;
    }
    // Four calls but three lines: the debug one is below the active level.
    EXPECT_EQ(n, 3);
    EXPECT_NE(text.find("INFO tandrel.websocket.notify: hello 1"), std::string::npos);
    EXPECT_NE(text.find("WARNING tandrel.websocket.notify: careful"), std::string::npos);
}

TEST(Log, FileDestinationCreatesFolder) {
    ovrin::testing::TempDir d;
    ASSERT_TRUE(set_log_file(d / "sub" / "dir"));
    logger("main")->info("to the file");
    // Read while the logger is still in use, so the line must reach the file without waiting for a
    // close.
    auto text = ovrin::testing::read_file(d / "sub" / "dir" / "ovrin-server.log");
    EXPECT_NE(text.find("INFO main: to the file"), std::string::npos);
    d.write("plain-file", "x");
    EXPECT_FALSE(set_log_file(d / "plain-file" / "below"));  // no folder can be made there
}
