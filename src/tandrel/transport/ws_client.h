// The websocket client both backend channels use. Every Beast and TLS detail
// lives in ws_client.cpp (one expensive translation unit); callers see only
// awaitable operations on text frames and the close code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovrin::tandrel::websocket {

// Connection options shared by both channels.
struct ConnectOptions {
    std::chrono::milliseconds ping_interval{30'000};  // keep-alive ping this long after the previous one
    std::chrono::milliseconds ping_timeout{50'000};   // no pong within this: the connection is lost
    std::chrono::milliseconds open_timeout{10'000};   // TCP connect + TLS + websocket handshake
    bool verify_ssl = true;                           // wss only: check certificate and host name
    std::optional<std::filesystem::path> ca_file;     // wss only: trusted besides the system store
};

// The connection ended after it was open: `code` is the one from the peer's
// close frame (1005 when the frame had none), even when the connection failed
// after that frame arrived; 1006 when it went away without one (1011 after a
// lost ping).
class ConnectionClosed : public std::runtime_error {
public:
    ConnectionClosed(int code, const std::string& reason);
    int code() const { return code_; }
    const std::string& reason() const { return reason_; }

private:
    int code_;
    std::string reason_;
};

// Anything that stops a connection from opening (name lookup, refused, TLS,
// handshake answered with an HTTP error, time-out).
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One channel connection. The loops are written against this interface so that
// tests can drive them with scripted connections.
class Channel {
public:
    virtual ~Channel() = default;
    virtual boost::asio::awaitable<void> connect(const std::string& url, const ConnectOptions& options) = 0;
    // The next text frame; throws ConnectionClosed once the connection has ended.
    virtual boost::asio::awaitable<std::string> receive() = 0;
    // Sends one text frame; throws ConnectionClosed when the connection has ended.
    virtual boost::asio::awaitable<void> send(std::string text) = 0;
    // Waits `d` while the connection stays open; throws ConnectionClosed as soon
    // as it ends. Frames that arrive meanwhile are dropped: the status channel,
    // its only user, has no use for them.
    virtual boost::asio::awaitable<void> pause(std::chrono::milliseconds d) = 0;
    // Closes politely (code 1000); never throws.
    virtual boost::asio::awaitable<void> close() = 0;
};

using ChannelFactory = std::function<std::unique_ptr<Channel>(boost::asio::any_io_executor)>;

// The real client over ws:// and wss://.
std::unique_ptr<Channel> make_ws_channel(boost::asio::any_io_executor ex);

}  // namespace ovrin::tandrel::websocket
