#include "tandrel/runtime/service.h"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>

#include "base/interrupts.h"
#include "base/log.h"

namespace ovrin::tandrel::service {

namespace asio = boost::asio;

namespace {

base::Logger log() { return base::logger("tandrel.service"); }

void name_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

thread_local std::weak_ptr<asio::io_context> tl_loop;

template <class Pred>
bool wait_seconds(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, double timeout, Pred pred) {
    if (timeout < 0) {
        cv.wait(lk, pred);
        return true;
    }
    return cv.wait_for(lk, std::chrono::duration<double>(timeout), pred);
}

}  // namespace

std::shared_ptr<asio::io_context> current_loop() { return tl_loop.lock(); }

// ---------------------------------------------------------------- ThreadService

ThreadService::ThreadService(std::string name, double interval_seconds)
    : name_(std::move(name)), interval_(interval_seconds) {}

ThreadService::~ThreadService() { stop(-1); }

bool ThreadService::running() const {
    std::lock_guard lk(mu_);
    return alive_;
}

// Joins a worker that has ended. Called with mu_ held: the worker no longer
// needs the lock once it has cleared alive_.
void ThreadService::reap() {
    if (!alive_ && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

ThreadService& ThreadService::start() {
    std::lock_guard lk(mu_);
    if (alive_) return *this;
    reap();
    if (thread_.joinable()) return *this;  // start() from inside the ending worker
    stop_ = false;
    wake_ = false;  // the first tick comes at once anyway
    alive_ = true;
    thread_ = std::thread([this] { loop(); });
    return *this;
}

void ThreadService::trigger() {
    std::lock_guard lk(mu_);
    wake_ = true;
    cv_.notify_all();
}

void ThreadService::loop() {
    name_thread(name_);
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) break;
        }
        try {
            tick();
            std::lock_guard lk(mu_);
            last_error_.reset();
        } catch (const std::exception& e) {
            {
                std::lock_guard lk(mu_);
                last_error_ = e.what();
            }
            log()->error("{}: {}", name_, e.what());
        } catch (...) {
            {
                std::lock_guard lk(mu_);
                last_error_ = "unknown error";
            }
            log()->error("{}: {}", name_, "unknown error");
        }
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::duration<double>(interval_), [this] { return wake_ || stop_; });
        wake_ = false;
    }
    std::lock_guard lk(mu_);
    alive_ = false;
    ended_cv_.notify_all();
}

bool ThreadService::wait_for_end(double timeout) {
    std::unique_lock lk(mu_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;  // a tick stopping its own service
    bool ended = wait_seconds(ended_cv_, lk, timeout, [this] { return !alive_; });
    if (ended) reap();
    return ended;
}

void ThreadService::stop(double timeout) {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        wake_ = true;
        cv_.notify_all();
    }
    wait_for_end(timeout);
}

void ThreadService::run_forever() {
    base::InterruptWatch guard;
    start();
    while (!guard.interrupted() && !wait_for_end(0.25)) {
    }
    stop();
}

std::optional<std::string> ThreadService::last_error() const {
    std::lock_guard lk(mu_);
    return last_error_;
}

double ThreadService::interval() const {
    std::lock_guard lk(mu_);
    return interval_;
}

void ThreadService::set_interval(double seconds) {
    std::lock_guard lk(mu_);
    interval_ = seconds;
}

// ----------------------------------------------------------------- AsyncService

struct AsyncService::Run {
    std::shared_ptr<asio::io_context> loop = std::make_shared<asio::io_context>(1);
    asio::cancellation_signal cancel;  // used on the loop thread only
    bool started = false;              // under the service's mutex
};

AsyncService::AsyncService(std::string name) : name_(std::move(name)) {}

AsyncService::~AsyncService() { stop(-1); }

bool AsyncService::running() const {
    std::lock_guard lk(mu_);
    return alive_;
}

void AsyncService::reap() {
    if (!alive_ && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

AsyncService& AsyncService::start() {
    std::unique_lock lk(mu_);
    if (alive_) return *this;
    reap();
    if (thread_.joinable()) return *this;
    auto run = std::make_shared<Run>();
    run_ = run;
    alive_ = true;
    thread_ = std::thread([this, run] {
        name_thread(name_);
        run_loop(run, false);
    });
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return run->started || !alive_; });
    return *this;
}

void AsyncService::run_loop(const std::shared_ptr<Run>& run, bool console) {
    std::shared_ptr<asio::io_context> loop = run->loop;
    tl_loop = loop;
    std::optional<asio::signal_set> signals;
    if (console) {
        signals.emplace(*loop, SIGINT, SIGTERM);
        signals->async_wait([run](const boost::system::error_code& ec, int) {
            if (!ec) run->cancel.emit(asio::cancellation_type::all);
        });
    }
    asio::co_spawn(*loop, main(),
                   asio::bind_cancellation_slot(run->cancel.slot(), [this, lp = loop.get(), &signals](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& se) {
                               if (se.code() != asio::error::operation_aborted)
                                   log()->error("{} exited with error: {}", name_, se.what());
                           } catch (const std::exception& ex) {
                               log()->error("{} exited with error: {}", name_, ex.what());
                           } catch (...) {
                               log()->error("{} exited with error: {}", name_, "unknown error");
                           }
                       }
                       if (signals) signals->cancel();
                       lp->stop();
                   }));
    {
        std::lock_guard lk(mu_);
        run->started = true;
        cv_.notify_all();
    }
    try {
        loop->run();
    } catch (const std::exception& ex) {
        log()->error("{} exited with error: {}", name_, ex.what());
    }
    signals.reset();
    tl_loop.reset();
    {
        // From here on stop() posts nothing to this loop.
        std::lock_guard lk(mu_);
        run->loop.reset();
    }
    // Tasks still pending die with the loop; blocking work still running keeps
    // the loop alive until it ends, and its result is then dropped.
    loop.reset();
    std::lock_guard lk(mu_);
    alive_ = false;
    cv_.notify_all();
}

bool AsyncService::wait_for_end(double timeout) {
    std::unique_lock lk(mu_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;
    bool ended = wait_seconds(cv_, lk, timeout, [this] { return !alive_; });
    if (ended) reap();
    return ended;
}

void AsyncService::stop(double timeout) {
    {
        std::lock_guard lk(mu_);
        if (run_ && run_->loop) {
            asio::post(*run_->loop, [run = run_] { run->cancel.emit(asio::cancellation_type::all); });
        }
    }
    wait_for_end(timeout);
}

void AsyncService::run_forever() {
    auto run = std::make_shared<Run>();
    {
        std::lock_guard lk(mu_);
        if (alive_) return;
        reap();
        run_ = run;
        alive_ = true;
        run->started = true;
    }
    run_loop(run, true);
}

}  // namespace ovrin::tandrel::service
