#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <atomic>

#include "qt_app.h"
#include "ui/workers.h"

namespace ovrin::ui::workers {
namespace {

bool wait_until(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A task held until its flag is set.
Task* held(std::atomic<bool>& release) {
    return new Task([&release] {
        while (!release) QThread::msleep(5);
        return ojson();
    });
}

// Quitting waits for a write or a backend call in flight, never for a check
// whose answer nobody reads any more.
TEST(WorkersAtExit, OnlyWorkersNeededAtExitHoldTheEndUp) {
    test::qt_app();
    std::atomic<bool> check_done{false}, write_done{false};
    Task* check = held(check_done);
    check->not_needed_at_exit();
    start(check);
    ASSERT_TRUE(wait_until([&] { return any_running(); }));
    EXPECT_TRUE(wait_all(0));

    Task* write = held(write_done);
    start(write);
    EXPECT_FALSE(wait_all(100));
    write_done = true;
    EXPECT_TRUE(wait_all(60000));
    EXPECT_TRUE(any_running());  // the check still runs, and nothing waited for it

    check_done = true;
    EXPECT_TRUE(wait_until([] { return !any_running(); }));
}

}  // namespace
}  // namespace ovrin::ui::workers
