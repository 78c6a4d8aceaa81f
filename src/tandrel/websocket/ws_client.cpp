// Beast websocket client over plain TCP or TLS. Kept in this one file: it is by
// far the most expensive code of the package to compile.
//
// After the handshake two helpers run beside the caller on the same executor:
// a reader that always has a read outstanding (so that pongs and close frames
// are seen even on the status channel, where the backend sends nothing) and a
// keep-alive that pings every interval and drops the connection when a pong
// does not come back in time.
#include "tandrel/websocket/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

namespace ovrin::tandrel::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

ConnectionClosed::ConnectionClosed(int code, const std::string& reason)
    : std::runtime_error(code == 1006 ? (reason.empty() ? "no close frame received or sent" : reason)
                                      : "received " + std::to_string(code) + (reason.empty() ? "" : " (" + reason + ")")),
      code_(code), reason_(reason) {}

namespace {

struct Url {
    bool secure = false;
    std::string host;
    std::string port;
    std::string target;
};

Url parse_url(const std::string& url) {
    Url u;
    std::string rest;
    if (url.rfind("wss://", 0) == 0) {
        u.secure = true;
        rest = url.substr(6);
    } else if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else {
        throw ConnectError("not a websocket URL: " + url);
    }
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
    if (!authority.empty() && authority[0] == '[') {  // [v6]:port
        auto close = authority.find(']');
        if (close == std::string::npos) throw ConnectError("bad host in URL: " + url);
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.host.empty()) throw ConnectError("no host in URL: " + url);
    if (u.port.empty()) u.port = u.secure ? "443" : "80";
    return u;
}

bool cancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

// What both stream kinds share once connected.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual awaitable<std::string> receive() = 0;
    virtual awaitable<void> send(std::string text) = 0;
    virtual awaitable<void> pause(std::chrono::milliseconds d) = 0;
    virtual awaitable<void> close() = 0;
    virtual void shutdown() = 0;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(asio::any_io_executor ex, ConnectOptions opts, Args&&... args)
        : ws_(std::forward<Args>(args)...), wake_(ex), ping_timer_(ex), opts_(std::move(opts)) {}

    Stream& ws() { return ws_; }

    // Called once the websocket handshake is done.
    void run() {
        ws_.text(true);
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::pong) {
                pong_seen_ = true;
                ping_timer_.cancel();
            }
        });
        auto self = this->shared_from_this();
        auto ex = wake_.get_executor();
        asio::co_spawn(ex, [self]() { return self->reader(); }, asio::detached);
        asio::co_spawn(ex, [self]() { return self->keep_alive(); }, asio::detached);
    }

    awaitable<std::string> receive() override {
        for (;;) {
            if (!inbox_.empty()) {
                std::string msg = std::move(inbox_.front());
                inbox_.pop_front();
                co_return msg;
            }
            if (ended_) throw ConnectionClosed(code_, reason_);
            co_await wait_news(asio::steady_timer::time_point::max());
        }
    }

    awaitable<void> send(std::string text) override {
        if (ended_) throw ConnectionClosed(code_, reason_);
        beast::error_code ec;
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        if (!ec) co_return;
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw boost::system::system_error(asio::error::operation_aborted);
        // Let the reader finish so that the close code it saw is the one reported.
        if (!ended_) beast::get_lowest_layer(ws_).close();
        while (!ended_) co_await wait_news(asio::steady_timer::time_point::max());
        throw ConnectionClosed(code_, reason_);
    }

    awaitable<void> pause(std::chrono::milliseconds d) override {
        auto until = asio::steady_timer::clock_type::now() + d;
        for (;;) {
            inbox_.clear();
            if (ended_) throw ConnectionClosed(code_, reason_);
            if (asio::steady_timer::clock_type::now() >= until) co_return;
            co_await wait_news(until);
        }
    }

    awaitable<void> close() override {
        if (!ended_) {
            beast::error_code ec;
            co_await ws_.async_close(ws::close_code::normal, asio::redirect_error(use_awaitable, ec));
        }
        shutdown();
    }

    void shutdown() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        ping_timer_.cancel();
    }

private:
    // Sleeps until `until` or until the reader has news; cancellation of the
    // calling coroutine is passed on as an exception.
    awaitable<void> wait_news(asio::steady_timer::time_point until) {
        wake_.expires_at(until);
        beast::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw boost::system::system_error(asio::error::operation_aborted);
    }

    awaitable<void> reader() {
        beast::flat_buffer buf;
        for (;;) {
            beast::error_code ec;
            co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (ec == ws::error::closed) {
                    code_ = ws_.reason().code;
                    reason_ = std::string(ws_.reason().reason.c_str());
                } else if (lost_) {
                    code_ = 1011;
                    reason_ = "keepalive ping timeout; no close frame received";
                } else {
                    code_ = 1006;
                    reason_.clear();
                }
                ended_ = true;
                shutdown();
                wake_.cancel();
                co_return;
            }
            inbox_.push_back(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
            wake_.cancel();
        }
    }

    awaitable<void> keep_alive() {
        for (;;) {
            beast::error_code ec;
            ping_timer_.expires_after(opts_.ping_interval);
            co_await ping_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ended_) co_return;
            pong_seen_ = false;
            co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
            if (ec || ended_) co_return;
            ping_timer_.expires_after(opts_.ping_timeout);
            co_await ping_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ended_) co_return;
            if (!pong_seen_) {
                lost_ = true;
                beast::get_lowest_layer(ws_).socket().close(ec);
                co_return;
            }
        }
    }

    Stream ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    ConnectOptions opts_;
    std::deque<std::string> inbox_;
    bool ended_ = false;
    bool lost_ = false;
    bool pong_seen_ = false;
    int code_ = 1006;
    std::string reason_;
};

// Without permessage-deflate: the channels carry a few small frames a minute,
// and the compressor is code the agent would carry for nothing.
using PlainWs = ws::stream<beast::tcp_stream, false>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>, false>;

std::string handshake_error(const beast::error_code& ec, const beast::http::response<beast::http::string_body>& res) {
    if (ec == ws::error::upgrade_declined && res.result_int() != 0)
        return "server rejected WebSocket connection: HTTP " + std::to_string(res.result_int());
    return ec.message();
}

// The TLS context must outlive the stream built on it, so it is held first.
struct TlsHolder {
    ssl::context ctx{ssl::context::tls_client};
};

class TlsSession final : public TlsHolder, public Session<TlsWs> {
public:
    TlsSession(asio::any_io_executor ex, ConnectOptions opts) : Session<TlsWs>(ex, opts, ex, ctx) {}
};

class WsChannel final : public Channel {
public:
    explicit WsChannel(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    ~WsChannel() override {
        if (session_) session_->shutdown();
    }

    awaitable<void> connect(const std::string& url, const ConnectOptions& opts) override {
        Url u = parse_url(url);
        tcp::resolver resolver(ex_);
        beast::error_code ec;
        auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(use_awaitable, ec));
        check(ec, "could not resolve " + u.host);
        std::string host_header = u.host;
        if (u.port != (u.secure ? "443" : "80")) host_header += ":" + u.port;

        if (u.secure) {
            auto s = std::make_shared<TlsSession>(ex_, opts);
            if (opts.verify_ssl) {
                s->ctx.set_default_verify_paths(ec);
                if (opts.ca_file) {
                    s->ctx.load_verify_file(opts.ca_file->string(), ec);
                    if (ec) throw ConnectError("could not load CA file " + opts.ca_file->string() + ": " + ec.message());
                }
                s->ctx.set_verify_mode(ssl::verify_peer);
            } else {
                s->ctx.set_verify_mode(ssl::verify_none);
            }
            auto& ws = s->ws();
            if (opts.verify_ssl) ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
            if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u.host.c_str()))
                throw ConnectError("could not set TLS server name");
            auto& tcp_layer = beast::get_lowest_layer(ws);
            tcp_layer.expires_after(opts.open_timeout);
            co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
            check(ec, "could not connect to " + host_header);
            co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
            check(ec, "TLS handshake with " + host_header + " failed");
            co_await ws_handshake(*s, host_header, u.target, opts);
            session_ = s;
        } else {
            auto s = std::make_shared<Session<PlainWs>>(ex_, opts, ex_);
            auto& tcp_layer = beast::get_lowest_layer(s->ws());
            tcp_layer.expires_after(opts.open_timeout);
            co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
            check(ec, "could not connect to " + host_header);
            co_await ws_handshake(*s, host_header, u.target, opts);
            session_ = s;
        }
    }

    awaitable<std::string> receive() override { co_return co_await live().receive(); }
    awaitable<void> send(std::string text) override { co_await live().send(std::move(text)); }
    awaitable<void> pause(std::chrono::milliseconds d) override { co_await live().pause(d); }
    awaitable<void> close() override {
        if (session_) co_await session_->close();
    }

private:
    SessionBase& live() {
        if (!session_) throw ConnectionClosed(1006, "not connected");
        return *session_;
    }

    // A cancelled step (the service stops) stays a cancellation; anything else
    // is a connection failure.
    static void check(const beast::error_code& ec, const std::string& what) {
        if (!ec) return;
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        throw ConnectError(what + ": " + ec.message());
    }

    template <class S>
    static awaitable<void> ws_handshake(S& s, const std::string& host, const std::string& target,
                                        const ConnectOptions& opts) {
        auto& ws = s.ws();
        beast::get_lowest_layer(ws).expires_never();
        ws::stream_base::timeout t{};
        t.handshake_timeout = opts.open_timeout;
        t.idle_timeout = ws::stream_base::none();  // the keep-alive helper watches the connection
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.set_option(ws::stream_base::decorator([](ws::request_type& req) {
            req.set(beast::http::field::user_agent, "ovrin-agent");
        }));
        beast::http::response<beast::http::string_body> res;
        beast::error_code ec;
        co_await ws.async_handshake(res, host, target, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) throw ConnectError(handshake_error(ec, res));
        s.run();
    }

    asio::any_io_executor ex_;
    std::shared_ptr<SessionBase> session_;
};

}  // namespace

std::unique_ptr<Channel> make_ws_channel(asio::any_io_executor ex) { return std::make_unique<WsChannel>(std::move(ex)); }

}  // namespace ovrin::tandrel::websocket
