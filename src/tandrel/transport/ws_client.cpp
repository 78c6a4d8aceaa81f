// Beast websocket client over plain TCP or TLS. Kept in this one file: it is by
// far the most expensive code of the package to compile. Both kinds of
// connection run on one transport type, so Beast's websocket code is in the
// agent once.
//
// After the handshake two helpers run beside the caller on the same executor:
// a reader that always has a read outstanding (so that pongs and close frames
// are seen even on the status channel, where the backend sends nothing) and a
// keep-alive that pings every interval and drops the connection when a pong
// does not come back in time. Neither our messages nor our pings are written
// into a connection the peer has already reset: the reader first reads what
// came before the reset, so that a close frame sent just before it counts.
#include "tandrel/transport/ws_client.h"
#include "tandrel/transport/tls.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/sockets.h"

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

template <class Allocator>
constexpr bool stateless_default_allocator = false;
template <class T>
constexpr bool stateless_default_allocator<std::allocator<T>> = true;
template <class T>
constexpr bool stateless_default_allocator<asio::recycling_allocator<T>> = true;

// A completion handler of any type behind one type. The handler's executor is
// kept beside it as an any_io_executor: the any_completion_executor Boost offers
// cannot be asked to run a handler without blocking, which posting needs.
//
// Operations started with this handler take their memory from the thread's
// recycling cache, as they would with the wrapped handler's default allocator.
// The allocator of the wrapped any_completion_handler must not be handed out
// instead: it points into the wrapped handler's own block. When an operation
// is destroyed without running (a pending read when its loop is torn down),
// Boost copies the allocator, destroys the handler and then frees the
// operation's block through that copy, which by then points at freed memory.
template <class Signature>
class ErasedHandler {
public:
    using executor_type = asio::any_io_executor;
    using allocator_type = asio::recycling_allocator<void>;
    using cancellation_slot_type = asio::cancellation_slot;

    template <class Handler>
    ErasedHandler(Handler&& handler, const asio::any_io_executor& io)
        : ex_(asio::get_associated_executor(handler, io)), handler_(std::forward<Handler>(handler)) {
        // A handler that brings an allocator of its own would lose it here.
        static_assert(stateless_default_allocator<asio::associated_allocator_t<std::decay_t<Handler>>>,
                      "the handler's allocator would be bypassed");
    }

    executor_type get_executor() const noexcept { return ex_; }
    allocator_type get_allocator() const noexcept { return {}; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

private:
    asio::any_io_executor ex_;
    asio::any_completion_handler<Signature> handler_;
};

using IoHandler = ErasedHandler<void(beast::error_code, std::size_t)>;
using TeardownHandler = ErasedHandler<void(beast::error_code)>;

// A copy of a buffer sequence in one fixed type, so that the transport's reads
// and writes take the same buffers whatever sequence Beast hands them. A frame's
// header and payload stay separate buffers of one write: the TLS layer joins
// them into one record. A longer sequence is cut short, as any read_some or
// write_some may do; empty buffers are left out.
template <class Buffer>
class BufferList {
public:
    template <class Sequence>
    explicit BufferList(const Sequence& seq) {
        for (auto it = asio::buffer_sequence_begin(seq), end = asio::buffer_sequence_end(seq);
             it != end && n_ < bufs_.size(); ++it) {
            Buffer b(*it);
            if (b.size() != 0) bufs_[n_++] = b;
        }
    }
    const Buffer* begin() const { return bufs_.data(); }
    const Buffer* end() const { return bufs_.data() + n_; }

private:
    std::array<Buffer, 16> bufs_{};
    std::size_t n_ = 0;
};

using ReadBuffers = BufferList<asio::mutable_buffer>;
using WriteBuffers = BufferList<asio::const_buffer>;

// A stream's async_read_some/async_write_some for any buffers and completion
// token, handed on as one buffer type and one handler type to Derived's
// read_some/write_some: the layers above are then built once for Derived.
template <class Derived>
class ErasedIo {
public:
    using executor_type = asio::any_io_executor;

    template <class MutableBufferSequence, class Token>
    typename asio::async_result<std::decay_t<Token>, void(beast::error_code, std::size_t)>::return_type
    async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        auto start = [this](auto&& handler, const ReadBuffers& b) {
            self().read_some(b, IoHandler(std::forward<decltype(handler)>(handler), self().get_executor()));
        };
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(start, token, ReadBuffers(buffers));
    }

    template <class ConstBufferSequence, class Token>
    typename asio::async_result<std::decay_t<Token>, void(beast::error_code, std::size_t)>::return_type
    async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        auto start = [this](auto&& handler, const WriteBuffers& b) {
            self().write_some(b, IoHandler(std::forward<decltype(handler)>(handler), self().get_executor()));
        };
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(start, token, WriteBuffers(buffers));
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// The TCP stream as seen by TLS, so that the TLS layer's many operations (and
// plain connections) share one copy of the TCP stream's code.
class Wire : public ErasedIo<Wire> {
public:
    using lowest_layer_type = Wire;

    explicit Wire(beast::tcp_stream& tcp) : tcp_(tcp) {}

    executor_type get_executor() noexcept { return tcp_.get_executor(); }
    Wire& lowest_layer() { return *this; }
    const Wire& lowest_layer() const { return *this; }
    beast::tcp_stream& tcp() { return tcp_; }

    void read_some(const ReadBuffers& b, IoHandler handler) { tcp_.async_read_some(b, std::move(handler)); }
    void write_some(const WriteBuffers& b, IoHandler handler) { tcp_.async_write_some(b, std::move(handler)); }
    void start_teardown(beast::role_type role, TeardownHandler handler) {
        using ws::async_teardown;
        async_teardown(role, tcp_, std::move(handler));
    }

private:
    beast::tcp_stream& tcp_;
};

// The websocket's next layer: a TCP stream and, for wss://, TLS over it. Beast's
// websocket code is generic in its next layer; with this one type in place of
// the two stream types the agent carries that code once.
class Transport : public ErasedIo<Transport> {
public:
    using TlsStream = beast::ssl_stream<Wire&>;

    // With a context the connection runs TLS; the context is configured before
    // and outlives the transport.
    Transport(executor_type ex, ssl::context* tls) : tcp_(std::move(ex)), wire_(tcp_) {
        if (tls) tls_.emplace(wire_, *tls);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    executor_type get_executor() noexcept { return tcp_.get_executor(); }
    beast::tcp_stream& tcp() { return tcp_; }
    bool secure() const { return tls_.has_value(); }
    TlsStream& tls() { return *tls_; }

    void read_some(const ReadBuffers& b, IoHandler handler) {
        if (tls_)
            tls_->async_read_some(b, std::move(handler));
        else
            wire_.read_some(b, std::move(handler));
    }
    void write_some(const WriteBuffers& b, IoHandler handler) {
        if (tls_)
            tls_->async_write_some(b, std::move(handler));
        else
            wire_.write_some(b, std::move(handler));
    }
    // The websocket's closing of the connection, done the way of the layer in
    // use. (Only the asynchronous form: the client never closes blocking.)
    void start_teardown(beast::role_type role, TeardownHandler handler) {
        using ws::async_teardown;
        if (tls_)
            async_teardown(role, *tls_, std::move(handler));
        else
            wire_.start_teardown(role, std::move(handler));
    }

private:
    beast::tcp_stream tcp_;
    Wire wire_;                     // over tcp_,
    std::optional<TlsStream> tls_;  // over wire_: declared in this order
};

// Found by argument lookup from Beast's websocket and TLS code.
template <class Stream, class Handler>
    requires std::is_same_v<Stream, Transport> || std::is_same_v<Stream, Wire>
void async_teardown(beast::role_type role, Stream& s, Handler&& handler) {
    s.start_teardown(role, TeardownHandler(std::forward<Handler>(handler), s.get_executor()));
}

// The websocket's time-outs drop the connection through this.
void beast_close_socket(Transport& t) { beast::close_socket(t.tcp()); }

// Without permessage-deflate: the channels carry a few small frames a minute,
// and the compressor is code the agent would carry for nothing.
using Ws = ws::stream<Transport, false>;

class Session : public std::enable_shared_from_this<Session> {
public:
    // `tls`: the configured context for wss://, null for ws://.
    Session(asio::any_io_executor ex, ConnectOptions opts, std::shared_ptr<ssl::context> tls)
        : tls_(std::move(tls)), ws_(ex, tls_.get()), wake_(ex), ping_timer_(ex), opts_(std::move(opts)) {}

    Ws& ws() { return ws_; }
    Transport& transport() { return ws_.next_layer(); }

    // Called once the websocket handshake is done.
    void run() {
        ws_.text(true);
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::pong) {
                pong_seen_ = true;
                ping_timer_.cancel();
            } else if (kind == ws::frame_type::close) {
                // Kept as soon as it is read: the closing handshake that follows
                // may still fail (the backend dropping the connection without
                // waiting for our reply), and this code is the one to report.
                const auto& r = ws_.reason();
                close_frame_ = {r.code == ws::close_code::none ? 1005 : static_cast<int>(r.code),
                                std::string(r.reason.c_str())};
            }
        });
        auto self = shared_from_this();
        auto ex = wake_.get_executor();
        asio::co_spawn(ex, [self]() { return self->reader(); }, asio::detached);
        asio::co_spawn(ex, [self]() { return self->keep_alive(); }, asio::detached);
    }

    awaitable<std::string> receive() {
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

    awaitable<void> send(std::string text) {
        if (ended_) throw ConnectionClosed(code_, reason_);
        if (reset_by_peer()) {
            co_await reader_reads_the_rest();
            throw ConnectionClosed(code_, reason_);
        }
        beast::error_code ec;
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        if (!ec) co_return;
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw boost::system::system_error(asio::error::operation_aborted);
        // Let the reader finish so that the close code it saw is the one reported.
        if (!ended_) transport().tcp().close();
        while (!ended_) co_await wait_news(asio::steady_timer::time_point::max());
        throw ConnectionClosed(code_, reason_);
    }

    awaitable<void> pause(std::chrono::milliseconds d) {
        auto until = asio::steady_timer::clock_type::now() + d;
        for (;;) {
            inbox_.clear();
            if (ended_) throw ConnectionClosed(code_, reason_);
            if (asio::steady_timer::clock_type::now() >= until) co_return;
            co_await wait_news(until);
        }
    }

    awaitable<void> close() {
        if (!ended_) {
            beast::error_code ec;
            co_await ws_.async_close(ws::close_code::normal, asio::redirect_error(use_awaitable, ec));
        }
        shutdown();
    }

    void shutdown() {
        beast::error_code ec;
        transport().tcp().socket().close(ec);
        ping_timer_.cancel();
    }

private:
    // True once the peer has reset the connection (a socket error is waiting)
    // before a write of ours has run into it. What the peer sent before the
    // reset, its close frame most often, can still be read; but once a write
    // has failed Beast drops whatever it reads afterwards unparsed, so no
    // write may go out now.
    bool reset_by_peer() {
        if (reset_) return true;
        auto& socket = transport().tcp().socket();
        if (socket.is_open() && base::socket_has_error(static_cast<std::intptr_t>(socket.native_handle())))
            reset_ = true;  // getsockopt has taken the error: remember it
        return reset_;
    }

    // After a reset: the reader gets a little while to read what arrived before
    // it and end, then the connection is closed, which ends its read anyway.
    // A timer of its own, so that no other waiter is disturbed.
    awaitable<void> reader_reads_the_rest() {
        asio::steady_timer poll(wake_.get_executor());
        auto until = asio::steady_timer::clock_type::now() + std::chrono::seconds(5);
        bool closed = false;
        while (!ended_) {
            if (!closed && asio::steady_timer::clock_type::now() >= until) {
                transport().tcp().close();
                closed = true;
            }
            poll.expires_after(std::chrono::milliseconds(5));
            beast::error_code ec;
            co_await poll.async_wait(asio::redirect_error(use_awaitable, ec));
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw boost::system::system_error(asio::error::operation_aborted);
        }
    }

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
                // A close frame that was read counts, whatever became of the
                // connection after it.
                if (close_frame_) {
                    code_ = close_frame_->first;
                    reason_ = close_frame_->second;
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
            if (reset_by_peer()) {
                co_await reader_reads_the_rest();
                co_return;
            }
            pong_seen_ = false;
            co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
            if (ec || ended_) co_return;
            ping_timer_.expires_after(opts_.ping_timeout);
            co_await ping_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ended_) co_return;
            if (!pong_seen_) {
                lost_ = true;
                transport().tcp().socket().close(ec);
                co_return;
            }
        }
    }

    std::shared_ptr<ssl::context> tls_;  // used by ws_, so declared before it
    Ws ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    ConnectOptions opts_;
    std::deque<std::string> inbox_;
    bool ended_ = false;
    bool lost_ = false;
    bool pong_seen_ = false;
    bool reset_ = false;  // reset_by_peer() saw the peer's reset
    int code_ = 1006;
    std::string reason_;
    std::optional<std::pair<int, std::string>> close_frame_;  // code and reason of the peer's close frame
};

std::string handshake_error(const beast::error_code& ec, const beast::http::response<beast::http::string_body>& res) {
    if (ec == ws::error::upgrade_declined && res.result_int() != 0)
        return "server rejected WebSocket connection: HTTP " + std::to_string(res.result_int());
    return ec.message();
}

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

        // Both channels (and every other TLS connection of the process) share
        // one context per policy, so the trusted CAs are loaded once.
        tls::Policy policy{opts.verify_ssl, opts.verify_ssl && opts.ca_file ? opts.ca_file->string() : ""};
        std::shared_ptr<ssl::context> context;
        try {
            if (u.secure) context = tls::client_context(policy);
        } catch (const tls::TlsError& e) {
            throw ConnectError(e.what());
        }
        auto s = std::make_shared<Session>(ex_, opts, std::move(context));
        Transport& t = s->transport();
        if (t.secure()) {
            try {
                tls::expect_host(t.tls().native_handle(), u.host, policy);
            } catch (const tls::TlsError& e) {
                throw ConnectError(e.what());
            }
        }
        t.tcp().expires_after(opts.open_timeout);
        co_await t.tcp().async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
        check(ec, "could not connect to " + host_header);
        if (t.secure()) {
            co_await t.tls().async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
            check(ec, "TLS handshake with " + host_header + " failed");
        }
        co_await ws_handshake(*s, host_header, u.target, opts);
        session_ = s;
    }

    awaitable<std::string> receive() override { co_return co_await live().receive(); }
    awaitable<void> send(std::string text) override { co_await live().send(std::move(text)); }
    awaitable<void> pause(std::chrono::milliseconds d) override { co_await live().pause(d); }
    awaitable<void> close() override {
        if (session_) co_await session_->close();
    }

private:
    Session& live() {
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

    static awaitable<void> ws_handshake(Session& s, const std::string& host, const std::string& target,
                                        const ConnectOptions& opts) {
        auto& ws = s.ws();
        s.transport().tcp().expires_never();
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
    std::shared_ptr<Session> session_;
};

}  // namespace

std::unique_ptr<Channel> make_ws_channel(asio::any_io_executor ex) { return std::make_unique<WsChannel>(std::move(ex)); }

}  // namespace ovrin::tandrel::websocket
