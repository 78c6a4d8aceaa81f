// Blocking work of the channels (building a status message, carrying out a
// command) on a short-lived thread, awaited from the service loop.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "tandrel/runtime/service.h"

namespace ovrin::tandrel::websocket {

namespace detail {

template <class F, class R>
struct BlockingInit {
    F work;

    template <class Handler>
    void operator()(Handler handler) {
        struct Pending {
            std::mutex mu;
            std::optional<Handler> handler;
            std::shared_ptr<boost::asio::io_context> loop;  // a late completion never posts to a dead loop
        };
        auto p = std::make_shared<Pending>();
        p->loop = service::current_loop();
        if (!p->loop) throw std::logic_error("blocking work outside a service loop");
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        p->handler.emplace(std::move(handler));
        // Cancelled (the service stops): resume the caller at once; the work
        // runs on and its result is dropped.
        if (slot.is_connected()) {
            slot.assign([p](boost::asio::cancellation_type) {
                std::unique_lock lk(p->mu);
                if (!p->handler) return;
                auto h = std::move(*p->handler);
                p->handler.reset();
                lk.unlock();
                boost::asio::post(p->loop->get_executor(), [h = std::move(h)]() mutable {
                    std::move(h)(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), R{});
                });
            });
        }
        std::thread([p, work = std::move(work)]() mutable {
            std::exception_ptr err;
            R value{};
            try {
                value = work();
            } catch (...) {
                err = std::current_exception();
            }
            std::unique_lock lk(p->mu);
            if (!p->handler) return;
            auto h = std::move(*p->handler);
            p->handler.reset();
            auto loop = p->loop;
            lk.unlock();
            boost::asio::post(loop->get_executor(), [h = std::move(h), err, value = std::move(value)]() mutable {
                std::move(h)(err, std::move(value));
            });
        }).detach();
    }
};

}  // namespace detail

// co_await blocking(f): runs f() on its own thread. f must own what it uses
// (shared pointers, copies): it may outlive the loop that awaits it.
template <class F>
auto blocking(F work) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "return a value");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        detail::BlockingInit<F, R>{std::move(work)}, boost::asio::use_awaitable);
}

}  // namespace ovrin::tandrel::websocket
