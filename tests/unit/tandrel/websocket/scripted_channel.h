// A channel whose connections follow a script, for driving the loops.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "tandrel/transport/ws_client.h"

namespace ovrin::testing {

struct ChannelScript {
    struct Session {
        bool refuse = false;
        int sends_before_close = -1;  // -1: never closes by itself
        int close_code = 1000;
        std::vector<std::string> frames;  // handed out by receive(), then it closes with close_code
    };

    std::mutex mu;
    std::deque<Session> sessions;  // once empty, every connection is refused
    std::vector<std::string> sent;
    std::vector<std::string> urls;
    std::vector<std::chrono::steady_clock::time_point> attempts;

    std::size_t attempt_count() {
        std::lock_guard lk(mu);
        return attempts.size();
    }
    std::vector<std::string> sent_frames() {
        std::lock_guard lk(mu);
        return sent;
    }
};

class ScriptedChannel : public tandrel::websocket::Channel {
public:
    ScriptedChannel(boost::asio::any_io_executor ex, std::shared_ptr<ChannelScript> script)
        : ex_(std::move(ex)), script_(std::move(script)) {}

    boost::asio::awaitable<void> connect(const std::string& url, const tandrel::websocket::ConnectOptions&) override {
        std::lock_guard lk(script_->mu);
        script_->urls.push_back(url);
        script_->attempts.push_back(std::chrono::steady_clock::now());
        if (script_->sessions.empty() || script_->sessions.front().refuse) {
            if (!script_->sessions.empty()) script_->sessions.pop_front();
            throw tandrel::websocket::ConnectError("connection refused");
        }
        session_ = script_->sessions.front();
        script_->sessions.pop_front();
        co_return;
    }

    boost::asio::awaitable<std::string> receive() override {
        if (next_frame_ < session_.frames.size()) co_return session_.frames[next_frame_++];
        if (session_.sends_before_close < 0 && !session_.frames.empty())
            throw tandrel::websocket::ConnectionClosed(session_.close_code, "script");
        co_await hold(std::chrono::hours(1));
        co_return std::string();
    }

    boost::asio::awaitable<void> send(std::string text) override {
        if (session_.sends_before_close >= 0 && sends_ >= session_.sends_before_close)
            throw tandrel::websocket::ConnectionClosed(session_.close_code, "script");
        ++sends_;
        std::lock_guard lk(script_->mu);
        script_->sent.push_back(std::move(text));
        co_return;
    }

    boost::asio::awaitable<void> pause(std::chrono::milliseconds d) override {
        if (session_.sends_before_close >= 0 && sends_ >= session_.sends_before_close)
            throw tandrel::websocket::ConnectionClosed(session_.close_code, "script");
        co_await hold(d);
    }

    boost::asio::awaitable<void> close() override { co_return; }

private:
    boost::asio::awaitable<void> hold(std::chrono::steady_clock::duration d) {
        boost::asio::steady_timer t(ex_);
        t.expires_after(d);
        co_await t.async_wait(boost::asio::use_awaitable);
    }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<ChannelScript> script_;
    ChannelScript::Session session_;
    std::size_t next_frame_ = 0;
    int sends_ = 0;
};

inline tandrel::websocket::ChannelFactory scripted(std::shared_ptr<ChannelScript> script) {
    return [script](boost::asio::any_io_executor ex) -> std::unique_ptr<tandrel::websocket::Channel> {
        return std::make_unique<ScriptedChannel>(std::move(ex), script);
    };
}

}  // namespace ovrin::testing
