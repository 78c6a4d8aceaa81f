/*
 * Runs both kinds of background service with real threads and real signals. ThreadService calls
 * tick() on a worker at each interval or trigger, while AsyncService runs the coroutine main() on
 * a loop of its own. Small subclasses record what happened and can be held or made to fail, and
 * the tests drive them through start(), trigger() and stop(). Conditions are polled with a
 * generous limit, so a slow machine delays a test rather than failing it.
 */
#include "tandrel/runtime/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "base/log.h"

using namespace ovrin::tandrel::service;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Checks every 5 ms until the limit. The last call after the loop catches a condition that came
// true during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A tick that can be held inside (a gate) and that records what happened.
class Probe : public ThreadService {
public:
    // The default of 60 s is longer than the 30 s the tests wait, so with it a second tick comes
    // from a trigger or a restart, not from the interval.
    explicit Probe(double interval = 60.0) : ThreadService("Probe", interval) {}
    // The worker calls the overridden tick() and uses mu and cv, so it must be stopped here: by
    // the time the base destructor runs, these are already gone.
    ~Probe() override { stop(); }

    void tick() override {
        std::unique_lock lk(mu);
        ticks++;
        threads.insert(std::this_thread::get_id());
        in_tick = true;
        cv.notify_all();
        // Waiting releases mu, so the test can still call count() and set_hold() while the tick is
        // held.
        cv.wait(lk, [this] { return !hold; });
        in_tick = false;
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
    }

    void set_hold(bool h) {
        std::lock_guard lk(mu);
        hold = h;
        cv.notify_all();
    }
    // Needs both conditions: ticks keeps its value after a tick ends, and in_tick alone could
    // refer to an earlier one.
    bool wait_in_tick(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return in_tick && ticks >= n; });
    }
    int count() {
        std::lock_guard lk(mu);
        return ticks;
    }

    // Guards the fields below while the worker runs. Tests touch them without it only before
    // start() or after stop() has ended the worker.
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;
    bool hold = false;
    bool in_tick = false;
    std::string fail_with;
    std::set<std::thread::id> threads;
};

}  // namespace

TEST(ThreadService, FirstTickAtStartAndStartTwiceMakesOneWorker) {
    Probe p;
    p.start();
    p.start();
    ASSERT_TRUE(eventually([&] { return p.count() >= 1; }));
    EXPECT_TRUE(p.running());
    p.stop();
    EXPECT_FALSE(p.running());
    // A second worker would have made its own first tick, giving a count of 2 and two thread ids.
    EXPECT_EQ(p.count(), 1);
    EXPECT_EQ(p.threads.size(), 1u);
}

TEST(ThreadService, TriggersDuringATickGiveExactlyOneMoreTick) {
    Probe p;
    // Holding the first tick makes sure both triggers arrive while it runs. They merge into one
    // request, so the total is 2 and not 3.
    p.set_hold(true);
    p.start();
    ASSERT_TRUE(p.wait_in_tick(1));
    p.trigger();
    p.trigger();
    p.set_hold(false);
    ASSERT_TRUE(eventually([&] { return p.count() == 2; }));
    // Leaves time for a wrong third tick to show up; the interval is too long to cause one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p.count(), 2);
    p.trigger();  // while pausing: the pause ends at once
    EXPECT_TRUE(eventually([&] { return p.count() == 3; }));
}

TEST(ThreadService, IntervalPausesBetweenTicks) {
    Probe p(0.05);
    p.start();
    EXPECT_TRUE(eventually([&] { return p.count() >= 3; }));
}

TEST(ThreadService, StopDuringALongTickReturnsAtTheLimitAndNoTickFollows) {
    Probe p;
    p.set_hold(true);
    p.start();
    ASSERT_TRUE(p.wait_in_tick(1));
    auto t0 = Clock::now();
    p.stop(0.3);
    auto waited = Clock::now() - t0;
    // Slightly under the 300 ms asked for, to leave room for timer rounding.
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 20s);  // the tick itself never ends
    EXPECT_TRUE(p.running());  // the tick is never interrupted
    p.start();                 // does nothing while the old worker lives
    // Lets the old tick finish. The stop request still stands, so the worker ends instead of
    // ticking again and the count stays at 1.
    p.set_hold(false);
    ASSERT_TRUE(eventually([&] { return !p.running(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.count(), 1);
}

TEST(ThreadService, FailedTickSetsLastErrorUntilASuccessfulOne) {
    ovrin::base::LogCapture logs;
    Probe p;
    p.fail_with = "router gone";
    p.start();
    ASSERT_TRUE(eventually([&] { return p.last_error().has_value(); }));
    EXPECT_EQ(*p.last_error(), "router gone");
    // The error is kept before it is logged: wait for the line as well.
    EXPECT_TRUE(eventually([&] { return logs.contains("ERROR tandrel.service: Probe: router gone"); }));
    p.stop();
    EXPECT_EQ(p.last_error(), "router gone");  // kept across a restart
    {
        std::lock_guard lk(p.mu);
        p.fail_with.clear();
    }
    p.start();
    EXPECT_TRUE(eventually([&] { return !p.last_error().has_value(); }));
    // At least one failed tick and one good one; only the good one clears the error.
    EXPECT_GE(p.count(), 2);
}

TEST(ThreadService, StopFromInsideATickDoesNotWaitForItself) {
    // Here stop() runs on the worker itself. A thread cannot join itself, so the call must only
    // request the end and return.
    struct SelfStop : ThreadService {
        SelfStop() : ThreadService("SelfStop") {}
        ~SelfStop() override { stop(); }
        void tick() override {
            ++ticks;
            auto t0 = Clock::now();
            stop();
            stop_took = Clock::now() - t0;
        }
        std::atomic<int> ticks{0};
        // Not atomic: written by the worker and read only once running() is false.
        Clock::duration stop_took{};
    } s;
    s.start();
    ASSERT_TRUE(eventually([&] { return !s.running(); }));
    EXPECT_EQ(s.ticks.load(), 1);
    EXPECT_LT(s.stop_took, 5s);  // waiting for itself would take the whole limit of 10 s
}

// The signal goes to the whole process, and its default action would end the test program. Waiting
// for the first tick relies on run_forever() having its handler in place by then.
TEST(ThreadService, RunForeverEndsOnSigterm) {
    Probe p;
    auto done = std::async(std::launch::async, [&] { p.run_forever(); });
    ASSERT_TRUE(eventually([&] { return p.count() >= 1; }));
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(p.running());
}

namespace {

// main() waits on a timer (a stand-in for a network read) unless told otherwise.
class Loop : public AsyncService {
public:
    Loop() : AsyncService("Loop") {}
    ~Loop() override { stop(); }

    asio::awaitable<void> main() override {
        runs++;
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
        // An hour is far beyond any wait in these tests, so main() ends only by being cancelled.
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        try {
            co_await t.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) cancelled++;
            // Counted, then passed on, so the service sees that main() was cancelled and did not
            // return normally.
            throw;
        }
    }

    std::atomic<int> runs{0};
    std::atomic<int> cancelled{0};
    std::string fail_with;
};

}  // namespace

TEST(AsyncService, StartReturnsOnceMainRunsAndStopCancelsItQuietly) {
    ovrin::base::LogCapture logs;
    Loop l;
    // main() waits an hour; stop() would wait its whole limit of 10 s for it.
    auto t0 = Clock::now();
    l.start();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_TRUE(l.running());
    ASSERT_TRUE(eventually([&] { return l.runs == 1; }));
    t0 = Clock::now();
    l.stop();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(l.running());
    EXPECT_EQ(l.cancelled.load(), 1);
    // The cancellation leaves main() as an exception, but one caused by stop() must not be
    // reported as a failure.
    EXPECT_FALSE(logs.contains("exited with error"));

    l.start();  // a new loop each time
    ASSERT_TRUE(eventually([&] { return l.runs == 2; }));
    l.stop();
    EXPECT_EQ(l.cancelled.load(), 2);
}

TEST(AsyncService, FailingMainIsLoggedAndEnds) {
    ovrin::base::LogCapture logs;
    Loop l;
    l.fail_with = "handshake refused";
    l.start();
    ASSERT_TRUE(eventually([&] { return !l.running(); }));
    EXPECT_TRUE(logs.contains("ERROR tandrel.service: Loop exited with error: handshake refused"));
}

TEST(AsyncService, RunForeverEndsOnSigint) {
    Loop l;
    auto done = std::async(std::launch::async, [&] { l.run_forever(); });
    // The signal is handled on the loop's thread, so main is waiting by then.
    ASSERT_TRUE(eventually([&] { return l.runs == 1; }));
    ::kill(::getpid(), SIGINT);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(l.cancelled.load(), 1);
    EXPECT_FALSE(l.running());
}

namespace {

// main() hands blocking work to a thread; the work outlives stop().
class Blocking : public AsyncService {
public:
    // Lives in a shared_ptr because the blocking work still uses it after the service object is
    // destroyed.
    struct Shared {
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
    };
    Blocking() : AsyncService("Blocking") {}
    ~Blocking() override { stop(); }

    asio::awaitable<void> main() override {
        results.push_back(co_await to_thread([] { return 7; }));
        try {
            // An exception thrown on the other thread comes out at the co_await, so an ordinary
            // catch handles it.
            co_await to_thread([] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
            errors.push_back(e.what());
        }
        // Set after both results are stored, so a test that sees 2 knows the first two pieces of
        // work are done.
        steps = 2;
        // The lambda captures this copy and not `this`, which would dangle once the service is
        // gone.
        std::shared_ptr<Shared> s = shared;
        auto wait_for_release = [s] {
            while (!s->release) std::this_thread::sleep_for(1ms);
            s->finished = true;
            return 0;
        };
        co_await to_thread(std::move(wait_for_release));
        results.push_back(-1);  // never reached: stop() comes first
    }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::vector<int> results;
    std::vector<std::string> errors;
    std::atomic<int> steps{0};
};

}  // namespace

TEST(AsyncService, BlockingWorkReturnsResultsAndIsAbandonedOnStop) {
    ovrin::base::LogCapture logs;
    // The test keeps its own reference, to release the work and watch it finish after the service
    // has been destroyed.
    auto shared = std::make_shared<Blocking::Shared>();
    {
        Blocking b;
        b.shared = shared;
        b.start();
        ASSERT_TRUE(eventually([&] { return b.steps == 2; }));
        auto t0 = Clock::now();
        b.stop();
        EXPECT_LT(Clock::now() - t0, 5s);  // not the 10 s limit: the work is abandoned
        EXPECT_FALSE(b.running());
        EXPECT_EQ(b.results, std::vector<int>{7});
        EXPECT_EQ(b.errors, std::vector<std::string>{"disk full"});
    }
    // The service is gone; the work still ends normally and its result is dropped.
    shared->release = true;
    EXPECT_TRUE(eventually([&] { return shared->finished.load(); }));
    // Gives the late result a moment to cause an error line, if it were going to.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(logs.contains("exited with error"));
}
