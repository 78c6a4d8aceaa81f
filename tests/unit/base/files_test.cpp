#include "base/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "lib/testutil.h"

using namespace ovrin::base;
using ovrin::testing::TempDir;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(path_utf8(e.path().filename()));
    return names;
}

}  // namespace

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFile) {
    TempDir d;
    auto p = d / "a.json";
    write_atomic(p, "one");
    write_atomic(p, "two");
    EXPECT_EQ(*read_text(p), "two");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"a.json"});
}

#ifndef _WIN32
TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWithOpenUmask) {
    TempDir d;
    mode_t old = ::umask(0);
    write_secret(d / "agent.yaml", "k: v\n");
    write_atomic(d / "plain", "x");
    ::umask(old);
    EXPECT_EQ(ovrin::testing::file_mode(d / "agent.yaml"), 0600u);
    EXPECT_EQ(ovrin::testing::file_mode(d / "plain"), 0644u);
}
#endif

// Files rewritten on every change skip the flush; they are replaced just as whole.
TEST(AtomicWrite, WithoutAFlushEveryModeStillReplacesWhole) {
    struct Case {
        FileMode mode;
        Flush flush;
        unsigned perms;
    } cases[] = {
        {FileMode::Normal, Flush::Yes, 0644},
        {FileMode::Normal, Flush::No, 0644},
        {FileMode::Secret, Flush::Yes, 0600},
        {FileMode::Secret, Flush::No, 0600},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto p = d / "wg0.conf";
        write_atomic(p, "one", c.mode, c.flush);
        write_atomic(p, "two", c.mode, c.flush);
        EXPECT_EQ(*read_text(p), "two");
        EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"wg0.conf"});
#ifndef _WIN32
        EXPECT_EQ(ovrin::testing::file_mode(p), c.perms);
#endif
    }
}

// The whole file, however large; a folder is no text.
TEST(ReadText, WholeFilesAndNoneForAFolder) {
    TempDir d;
    std::string large;
    for (int i = 0; large.size() < 100000; ++i) large += "line " + std::to_string(i) + "\n";
    d.write("large", large);
    d.write("empty", "");
    EXPECT_EQ(read_text(d / "large"), large);
    EXPECT_EQ(read_text(d / "empty"), "");
    fs::create_directories(d / "folder");
    EXPECT_FALSE(read_text(d / "folder").has_value());
    EXPECT_FALSE(read_text(d / "missing").has_value());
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
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(*read_text(d / "taken" / "inside"), "keep");
}

TEST(AtomicWrite, NamesOutsideAscii) {
    TempDir d;
    fs::path p = d.path() / utf8_path("estado \xc3\xb1\xc3\xa9.json");
    write_atomic(p, "x");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"estado \xc3\xb1\xc3\xa9.json"});
    EXPECT_EQ(path_utf8(utf8_path("C:\\Usuarios\\Jos\xc3\xa9")), "C:\\Usuarios\\Jos\xc3\xa9");
}

// Another reader has the file open while it is replaced (a program showing
// it, a scanner). Windows refuses to replace a file that is open without
// delete sharing: the replace waits a little for the reader to go and leaves
// the old file whole when it does not.
TEST(AtomicWrite, ReplaceWhileAReaderHasTheFileOpen) {
    struct Case {
        const char* what;
        std::chrono::milliseconds held;  // how long the reader keeps the file open
        bool replaced;
    };
    const Case cases[] = {
        {"reader closes soon", 150ms, true},
#ifdef _WIN32
        {"reader stays", 5000ms, false},
#else
        {"reader stays", 5000ms, true},
#endif
    };
    for (const auto& c : cases) {
        TempDir d;
        auto p = d / "estado.json";
        write_atomic(p, "old");
        std::atomic<bool> open{false};
        std::atomic<bool> stop{false};
        std::string seen;
        std::thread reader([&] {
            std::ifstream in(p, std::ios::binary);
            open = true;
            auto until = std::chrono::steady_clock::now() + c.held;
            while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            std::getline(in, seen);
        });
        while (!open) std::this_thread::yield();
        bool replaced = true;
        try {
            write_atomic(p, "new");
        } catch (const std::system_error&) {
            replaced = false;
        }
        stop = true;
        reader.join();
        EXPECT_EQ(replaced, c.replaced) << c.what;
        EXPECT_EQ(*read_text(p), c.replaced ? "new" : "old") << c.what;
        EXPECT_EQ(seen, "old") << c.what << ": an open reader keeps reading what it opened";
        EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"estado.json"}) << c.what;
    }
}

// Readers of a snapshot that is being rewritten over and over (estado.json,
// read by the desktop while the agent writes it) always find one whole
// version, and no write fails because of them.
TEST(AtomicWrite, ReadersAlwaysFindAWholeFile) {
    TempDir d;
    auto p = d / "estado.json";
    const std::string a(3000, 'a'), b(5000, 'b');
    write_atomic(p, a);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            auto text = read_text(p);
            if (!text || (*text != a && *text != b)) ++bad;
            ++reads;
            std::this_thread::sleep_for(1ms);
        }
    });
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            write_atomic(p, i % 2 ? a : b);
        } catch (const std::system_error&) {
            ++failed;
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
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

// Two processes that each add one to a counter file many times, holding the
// lock for every read-modify-write: no addition is lost.
TEST(FileLock, SerialisesTwoProcesses) {
    TempDir d;
    auto counter = d / "clients.json";
    const int each = 100;
    std::vector<RunResult> results(2);
    std::vector<std::thread> workers;
    for (auto& r : results)
        workers.emplace_back([&] {
            r = run({ovrin::testing::test_tool(), "count", path_utf8(counter), std::to_string(each)});
        });
    for (auto& w : workers) w.join();
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.code << " " << r.err;
    EXPECT_EQ(read_text(counter).value_or(""), std::to_string(2 * each));
}
