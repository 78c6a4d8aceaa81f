/*
 * Plays the first copy of the program and the later ones in one process: listen() takes the socket
 * on the main thread, and notify_running() calls it from other threads. The main thread has to
 * keep running the event loop while they wait for an answer, so these tests pump first and join
 * afterwards. Sockets live in a temporary folder per test.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "lib/testutil.h"
#include "qt_app.h"
#include "ui/single_instance.h"

namespace ovrin::ui::single_instance {
namespace {

class SingleInstance : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::qt_app(); }
    // Runs the event loop until `done` holds, for two minutes at most.
    template <class F>
    static bool pump_until(F done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Asked once more, so a condition that came true in the last round still counts.
        return done();
    }
    testing::TempDir tmp;
    // Built from tmp, so it has to stay declared after it.
    std::string name = (tmp / "gui.sock").string();
};

TEST_F(SingleInstance, NobodyListening) {
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(notify_running(30000, {name}));
    EXPECT_LT(timer.elapsed(), 15000);  // a missing socket fails at once, not at the time limit
}

TEST_F(SingleInstance, EachLaterCopyShowsTheWindowOnce) {
    int shown = 0;
    auto server = listen([&] { ++shown; }, name);
    ASSERT_TRUE(server);
    // Two later copies at once, each in its own thread as separate processes would be.
    std::atomic<int> answered = 0;
    std::thread a([&] { answered += notify_running(60000, {name}); });
    std::thread b([&] { answered += notify_running(60000, {name}); });
    // Both counts matter: answered rises in the other threads as their calls return, shown when
    // the event loop here handles a notice.
    pump_until([&] { return answered == 2 && shown == 2; });
    a.join();
    b.join();
    EXPECT_EQ(answered, 2);
    pump_until([&] { return shown == 2; });
    EXPECT_EQ(shown, 2);
}

TEST_F(SingleInstance, StaleSocketOfACrashedCopyIsReplaced) {
    // A bound socket whose owner is gone: connecting is refused, listening fails once.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // close() leaves the socket's file in place, so the name exists but nobody answers behind it.
    EXPECT_FALSE(notify_running(60000, {name}));

    int shown = 0;
    auto server = listen([&] { ++shown; }, name);
    ASSERT_TRUE(server);
    std::atomic<bool> answered = false;
    std::thread later([&] { answered = notify_running(60000, {name}); });
    pump_until([&] { return shown == 1; });
    later.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstance, CannotListenRunsWithoutNotices) {
    base::LogCapture log;
    // The folders on this path do not exist, so the socket cannot be created; listen() then
    // returns nothing and leaves a warning.
    auto server = listen([] {}, (tmp / "missing" / "dir" / "gui.sock").string());
    EXPECT_FALSE(server);
    EXPECT_TRUE(log.contains("WARNING single_instance: sin aviso de instancia única: ")) << log.text();
}

TEST_F(SingleInstance, ALaterCopyTriesTheNamesInOrder) {
    int shown = 0;
    auto server = listen([&] { ++shown; }, name);
    ASSERT_TRUE(server);
    std::atomic<bool> answered = false;
    // The first name has no socket. That failure has to lead on to the second name, where the
    // server listens.
    std::thread later([&] { answered = notify_running(60000, {(tmp / "nobody-here.sock").string(), name}); });
    pump_until([&] { return shown == 1; });
    later.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace ovrin::ui::single_instance
