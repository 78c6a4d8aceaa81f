#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/testutil.h"

using namespace ovrin::base;
using ovrin::testing::TempDir;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFile) {
    TempDir d;
    auto p = d / "a.json";
    write_atomic(p, "one");
    write_atomic(p, "two");
    EXPECT_EQ(*read_text(p), "two");
    int files = 0;
    for (auto& e : fs::directory_iterator(d.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWithOpenUmask) {
    TempDir d;
    mode_t old = ::umask(0);
    write_secret(d / "agent.yaml", "k: v\n");
    write_atomic(d / "plain", "x");
    ::umask(old);
    EXPECT_EQ(ovrin::testing::file_mode(d / "agent.yaml"), 0600u);
    EXPECT_EQ(ovrin::testing::file_mode(d / "plain"), 0644u);
}

TEST(AtomicWrite, MissingFolderFailsWithoutLeftovers) {
    TempDir d;
    EXPECT_THROW(write_atomic(d / "no" / "such" / "f", "x"), std::system_error);
    EXPECT_FALSE(read_text(d / "nothing").has_value());
}

// A replace that fails (here: a folder stands where the file goes) reports it
// and takes its temp file away with it.
TEST(AtomicWrite, FailedReplaceLeavesOnlyWhatWasThere) {
    TempDir d;
    d.write("taken/inside", "keep");
    try {
        write_atomic(d / "taken", "x");
        FAIL() << "replacing a folder succeeded";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot replace"), std::string::npos) << e.what();
    }
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"taken"});
    EXPECT_EQ(*read_text(d / "taken" / "inside"), "keep");
}

TEST(FileLock, SecondHolderWaitsForTheFirst) {
    TempDir d;
    std::atomic<int> step{0};
    int seen_by_second = -1;
    std::thread second;
    {
        FileLock first(d / "state.lock");
        second = std::thread([&] {
            step = 1;
            FileLock again(d / "state.lock");
            seen_by_second = step.load();
        });
        while (step.load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        step = 2;  // released right after this
    }
    second.join();
    EXPECT_EQ(seen_by_second, 2);
    EXPECT_THROW(FileLock(d / "no" / "such.lock"), std::system_error);
}
