/*
 * Checks the run lock, a JSON file naming a process id and an owner that decides which of two
 * sides, SERVICE or APP, may hold a folder. The tests write that file themselves through
 * lock_text, then drive a RunLock through acquire, holder, mine and release and compare the exact
 * file text and the log. The competing side is a real process: Other keeps one alive until told to
 * end, and dead_pid gives the id of one that has already ended. Each test gets its own temp folder
 * and log capture.
 */
#include "shell/runlock.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include "base/files.h"
#include "base/files_os.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "lib/testutil.h"

using namespace ovrin::shell;
using ovrin::testing::read_file;
using ovrin::testing::TempDir;

namespace {

long long own_pid() { return static_cast<long long>(ovrin::base::os::process_id()); }

// Another process that stays alive until ended: the "other side" of the lock.
class Other {
public:
#ifdef _WIN32
    // A copy of the test tool that sleeps; the tool that starts it ends at once.
    Other() {
        // The started copy leaves its id in this folder, so the id has to be read before the
        // constructor returns and the folder goes. If the tool fails, the id stays 0 and end() has
        // nothing to do.
        TempDir d;
        auto r = ovrin::base::run({ovrin::testing::test_tool(), "daemon", ovrin::base::path_utf8(d / "pid")});
        pid_ = r.ok() ? std::stoll(read_file(d / "pid")) : 0;
    }
    void end() {
        if (pid_ <= 0) return;
        // SYNCHRONIZE is needed for the wait below. TerminateProcess only asks for the end and
        // returns, so without the wait the process could still count as alive afterwards.
        if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid_))) {
            ::TerminateProcess(h, 1);
            ::WaitForSingleObject(h, 10000);
            ::CloseHandle(h);
        }
        pid_ = -pid_;
    }
#else
    Other() {
        pid_ = ::fork();
        // The child must never return into the test program, or it would run the remaining tests a
        // second time. _exit also skips the exit handlers and buffered output inherited from the
        // parent.
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    void end() {
        // A killed child stays a zombie, with its id still taken, until its parent waits for it;
        // waitpid is what really frees the id.
        if (pid_ > 0) {
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
            pid_ = -pid_;
        }
    }
#endif
    ~Other() { end(); }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;
    long long pid() const { return pid_ < 0 ? -pid_ : pid_; }

private:
    // Positive while there is a process to end. end() flips the sign, so 1234 becomes -1234: a
    // second call, such as the destructor's, does nothing, while pid() still reports 1234.
    long long pid_ = 0;
};

// The id of a process that has ended.
long long dead_pid() {
#ifdef _WIN32
    auto r = ovrin::base::run({ovrin::testing::test_tool(), "pid"});
    return std::stoll(ovrin::base::trim(r.out));
#else
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
#endif
}

// Tests compare whole files with this text, so the spaces count: pid 42 and owner app give {"pid":
// 42, "owner": "app"}. The owner is not escaped and must hold no quotes or backslashes.
std::string lock_text(long long pid, const std::string& owner) {
    return "{\"pid\": " + std::to_string(pid) + ", \"owner\": \"" + owner + "\"}";
}

struct RunLockTest : ::testing::Test {
    TempDir dir;
    fs::path file = dir / LOCK_FILE;
    std::string me = std::to_string(own_pid());
    ovrin::base::LogCapture logs;
};

}  // namespace

TEST_F(RunLockTest, NoLockFileEitherSideAcquires) {
    for (const char* owner : {SERVICE, APP}) {
        // The lock goes into a subfolder that the test itself never creates.
        RunLock lock(dir / "sub", owner);
        EXPECT_TRUE(lock.acquire()) << owner;
        EXPECT_EQ(read_file(lock.path()), lock_text(own_pid(), owner));
        EXPECT_TRUE(lock.mine());
        EXPECT_EQ(lock.holder()["owner"], owner);
        lock.release();
        EXPECT_FALSE(fs::exists(lock.path()));
    }
}

TEST_F(RunLockTest, LiveHolderInAnotherProcess) {
    struct Case {
        const char* holder;
        const char* me;
        bool force;
        bool taken;
    } cases[] = {
        {SERVICE, APP, false, true},      // the application always wins
        {APP, SERVICE, false, false},     // the agent yields
        {APP, SERVICE, true, true},       // unless forced
        {SERVICE, SERVICE, false, false},
    };
    for (const auto& c : cases) {
        Other other;
        std::string before = lock_text(other.pid(), c.holder);
        dir.write(LOCK_FILE, before);
        // A fresh capture for each case, so that a takeover message from an earlier case cannot
        // satisfy the check below.
        ovrin::base::LogCapture cap;
        RunLock lock(dir.path(), c.me);
        EXPECT_EQ(lock.acquire(c.force), c.taken) << c.holder << "/" << c.me;
        if (c.taken) {
            EXPECT_EQ(read_file(file), lock_text(own_pid(), c.me));
            EXPECT_TRUE(cap.contains("INFO runlock: se toma el relevo de " + std::string(c.holder) + " (pid " +
                                     std::to_string(other.pid()) + ")"))
                << cap.text();
        } else {
            // A refused acquire must leave the holder's file exactly as it was.
            EXPECT_EQ(read_file(file), before);
            EXPECT_FALSE(lock.mine());
        }
    }
}

// In order: an ended process, text that is not JSON, JSON that is not an object, a missing pid, a
// pid given as a string, as a fraction and as a negative number, and an empty file. In all of them
// holder() is empty and acquire succeeds without force.
TEST_F(RunLockTest, FilesThatCountAsFree) {
    const std::string cases[] = {
        lock_text(dead_pid(), APP),
        "not json at all",
        "[1, 2]",
        "{\"owner\": \"app\"}",
        "{\"pid\": \"123\", \"owner\": \"app\"}",
        "{\"pid\": 12.5, \"owner\": \"app\"}",
        "{\"pid\": -4, \"owner\": \"app\"}",
        "",
    };
    for (const auto& text : cases) {
        dir.write(LOCK_FILE, text);
        RunLock lock(dir.path());
        EXPECT_TRUE(lock.holder().empty()) << text;
        ovrin::base::LogCapture cap;
        EXPECT_TRUE(lock.acquire()) << text;
        // Nobody was displaced, so no takeover may be logged.
        EXPECT_FALSE(cap.contains("relevo")) << text;
        EXPECT_EQ(read_file(file), lock_text(own_pid(), SERVICE));
    }
}

// The lock can only tell that the id is in use, not that the process using it wrote the file. The
// agent therefore yields to a process that has nothing to do with the lock, and gets in once it
// has ended.
TEST_F(RunLockTest, ReusedPidKeepsTheAgentWaitingUntilThatProcessEnds) {
    Other unrelated;
    dir.write(LOCK_FILE, lock_text(unrelated.pid(), APP));
    RunLock agent(dir.path());
    EXPECT_FALSE(agent.acquire());
    unrelated.end();
    EXPECT_TRUE(agent.acquire());
}

TEST_F(RunLockTest, ReleaseLeavesAnotherHoldersFileAlone) {
    RunLock agent(dir.path());
    ASSERT_TRUE(agent.acquire());
    Other app;
    dir.write(LOCK_FILE, lock_text(app.pid(), APP));  // the application took over
    agent.release();
    EXPECT_EQ(read_file(file), lock_text(app.pid(), APP));
    EXPECT_FALSE(agent.mine());

    // A lock that was never acquired must not delete the file on release either.
    RunLock never(dir.path(), APP);
    never.release();
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(RunLockTest, AcquireAgainRewritesAndReleaseOfADeadHoldersFileDeletesIt) {
    RunLock agent(dir.path());
    ASSERT_TRUE(agent.acquire());
    fs::remove(file);
    EXPECT_TRUE(agent.acquire());  // written at every call
    EXPECT_TRUE(fs::exists(file));
    // Unlike the live holder in the test above, an ended one does not protect its file from
    // release().
    dir.write(LOCK_FILE, lock_text(dead_pid(), APP));
    agent.release();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(RunLockTest, UnwritableLockFailsWithAWarning) {
    // A regular file stands where the lock's folder should be. Unlike permission bits, this also
    // stops a test run as root.
    dir.write("blocker", "a file, not a folder");
    RunLock lock(dir / "blocker");
    EXPECT_FALSE(lock.acquire());
    EXPECT_FALSE(lock.mine());
    EXPECT_TRUE(logs.contains("WARNING runlock: no se pudo escribir " + (dir / "blocker" / LOCK_FILE).string()))
        << logs.text();
}

TEST_F(RunLockTest, ScopedUseAcquiresAndReleases) {
    RunLock lock(dir.path(), APP);
    {
        RunLock::Scope scope(lock);
        EXPECT_TRUE(lock.mine());
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(lock.mine());
    EXPECT_FALSE(fs::exists(file));
}

TEST(ProcessAlive, Ids) {
    EXPECT_TRUE(process_alive(own_pid()));
    Other other;
    EXPECT_TRUE(process_alive(other.pid()));
    other.end();
    EXPECT_FALSE(process_alive(other.pid()));
#ifndef _WIN32
    EXPECT_TRUE(process_alive(1));  // init: alive whether or not we may signal it
#endif
    // For kill(), 0 means the caller's own process group and -1 every process it may signal, so
    // both would look alive if passed on unchecked.
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(-1));
    EXPECT_FALSE(process_alive(dead_pid()));
    // 2^40 does not fit a 32-bit process id. Cut to 32 bits it would become 0, so the range has to
    // be checked before the conversion.
    EXPECT_FALSE(process_alive(1LL << 40));
}
