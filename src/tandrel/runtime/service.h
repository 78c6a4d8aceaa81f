// Bases of the agent's long-running services. The same service runs for ever as
// a console command (run_forever) or inside a host process that starts and stops
// it at will without blocking.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace ovrin::tandrel::service {

// A periodic job, tick(), on its own thread: the first tick at start, then one
// every interval() seconds. trigger() asks for a tick now; triggers that arrive
// during a tick are not lost and coalesce into one more tick right after it.
// A failing tick never ends the service: its text goes to last_error() and the log.
class ThreadService {
public:
    explicit ThreadService(std::string name, double interval_seconds = 60.0);
    // Waits for a tick still running. Subclasses call stop() in their own
    // destructor, so that no tick runs on a half-destroyed object.
    virtual ~ThreadService();
    ThreadService(const ThreadService&) = delete;
    ThreadService& operator=(const ThreadService&) = delete;

    virtual void tick() = 0;

    // The worker thread exists and has not ended (also while a stop is pending).
    bool running() const;
    // Starts the worker unless it is running already.
    ThreadService& start();
    void trigger();
    // Ends the pause and waits up to `timeout` seconds for the current tick to
    // finish; a tick is never interrupted. A negative timeout waits for ever.
    void stop(double timeout = 10.0);
    // Console mode: start, then block until SIGINT/SIGTERM, then stop.
    void run_forever();

    std::optional<std::string> last_error() const;
    double interval() const;
    void set_interval(double seconds);
    const std::string& name() const { return name_; }

private:
    void loop();
    bool wait_for_end(double timeout);
    void reap();

    std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;       // wake signal and stop signal
    std::condition_variable ended_cv_;
    bool stop_ = false;
    bool wake_ = false;
    bool alive_ = false;
    double interval_;
    std::optional<std::string> last_error_;
    std::thread thread_;
};

// An asynchronous main() run on its own thread, inside an io_context that the
// thread owns. stop() cancels main() from outside (terminal cancellation of the
// awaited operation); a cancelled main ends quietly, any other error is logged.
class AsyncService {
public:
    explicit AsyncService(std::string name);
    // Waits for the loop thread. Subclasses call stop() in their own destructor.
    virtual ~AsyncService();
    AsyncService(const AsyncService&) = delete;
    AsyncService& operator=(const AsyncService&) = delete;

    virtual boost::asio::awaitable<void> main() = 0;

    bool running() const;
    // Starts the loop thread unless it is running, then waits up to 5 s until
    // main() has been created.
    AsyncService& start();
    // Cancels main() and waits up to `timeout` seconds for the thread to end
    // (negative: for ever).
    void stop(double timeout = 10.0);
    // Console mode: runs main() on the calling thread until it ends or
    // SIGINT/SIGTERM arrives.
    void run_forever();

    const std::string& name() const { return name_; }

private:
    struct Run;
    void run_loop(const std::shared_ptr<Run>& run, bool console);
    bool wait_for_end(double timeout);
    void reap();

    std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool alive_ = false;
    std::shared_ptr<Run> run_;  // the loop of the current start
    std::thread thread_;
};

// The io_context of the service loop running on this thread (nullptr elsewhere).
// Blocking helpers hold it so that a late completion never posts to a dead loop.
std::shared_ptr<boost::asio::io_context> current_loop();

namespace detail {
template <class R>
struct Pending {
    std::mutex mu;
    std::optional<std::function<void(std::exception_ptr, std::optional<R>)>> handler;
    std::shared_ptr<boost::asio::io_context> loop;
};
struct Unit {};
}  // namespace detail

// Runs blocking work on a short-lived thread and awaits its result on the
// loop. Cancelling the awaiting coroutine (stop()) resumes it at once with
// operation_aborted; the work keeps running and its result is dropped. The
// work owns what it uses (capture shared_ptrs, not references), because it
// may outlive the service loop.
namespace detail {

// Starts the work on its own thread and returns the awaitable of its result.
// A plain function on purpose: g++ 12 mishandles lambda temporaries that hold
// shared_ptrs inside a co_await expression (they are destroyed twice), so the
// initiation is built here and the coroutine only awaits a named value.
template <class R, class Raw, class F>
auto start_blocking(std::shared_ptr<Pending<R>> pending, F work) {
    auto initiation = [pending, work = std::move(work)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto ex = boost::asio::get_associated_executor(handler, pending->loop->get_executor());
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pending->handler = [ex, shared](std::exception_ptr e, std::optional<R> r) {
            boost::asio::post(ex, [shared, e, r = std::move(r)]() mutable { std::move(*shared)(e, std::move(r)); });
        };
        if (slot.is_connected()) {
            slot.assign([pending](boost::asio::cancellation_type) {
                std::unique_lock lk(pending->mu);
                auto h = std::move(pending->handler);
                pending->handler.reset();
                lk.unlock();
                if (h)
                    (*h)(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                         std::nullopt);
            });
        }
        std::thread([pending, work = std::move(work)]() mutable {
            std::exception_ptr err;
            std::optional<R> value;
            try {
                if constexpr (std::is_void_v<Raw>) {
                    work();
                    value.emplace();
                } else {
                    value.emplace(work());
                }
            } catch (...) {
                err = std::current_exception();
            }
            std::unique_lock lk(pending->mu);
            auto h = std::move(pending->handler);
            pending->handler.reset();
            std::shared_ptr<boost::asio::io_context> keep = std::move(pending->loop);
            lk.unlock();
            if (h) (*h)(err, std::move(value));
            // Dropping our reference may be the last one to the loop: it then
            // dies here, outside its run(), which is allowed.
            h.reset();
            keep.reset();
        }).detach();
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr, std::optional<R>)>(std::move(initiation),
                                                                                   boost::asio::use_awaitable);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, void, std::invoke_result_t<F>>>
to_thread(F work) {
    using Raw = std::invoke_result_t<F>;
    using R = std::conditional_t<std::is_void_v<Raw>, detail::Unit, Raw>;
    auto loop = current_loop();
    if (!loop) throw std::logic_error("to_thread outside a service loop");
    auto pending = std::make_shared<detail::Pending<R>>();
    pending->loop = loop;
    auto op = detail::start_blocking<R, Raw>(pending, std::move(work));
    std::optional<R> result = co_await std::move(op);
    if constexpr (!std::is_void_v<Raw>) co_return std::move(*result);
}

}  // namespace ovrin::tandrel::service
