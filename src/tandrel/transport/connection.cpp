/*
 * Turns Boost.Asio's asynchronous steps into blocking calls that end by a deadline. open()
 * resolves the name on a separate thread and connects; start_tls() can then lay a TLS stream over
 * the same socket, which write() and the reads use once it exists. The socket's steps go through
 * Impl::run(), which drives a private io_context until the step ends, the deadline passes or the
 * thread's CallOff asks to stop. Bytes read past the end of a line wait in `pending` and are
 * handed out before new ones are fetched.
 */
#include "tandrel/transport/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/name_lookup.h"

namespace ovrin::tandrel::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Kind = NetError::Kind;
using Clock = Connection::Clock;

namespace {

// Length of one wait slice under a CallOff, and so roughly how late a call-off is noticed.
constexpr auto CALL_OFF_STEP = std::chrono::milliseconds(50);
// Top of this thread's stack of scopes, linked through outer_. Being thread_local, it needs no
// lock, and a scope does not affect other threads.
thread_local CallOff* innermost = nullptr;

}  // namespace

CallOff::CallOff(std::function<bool()> asked) : asked_(std::move(asked)), outer_(innermost) { innermost = this; }

// Putting the outer scope back is right as long as scopes end in reverse order on the thread that
// made them, as local variables do.
CallOff::~CallOff() { innermost = outer_; }

// Outer scopes are not consulted: while the innermost one answers false, or holds an empty
// function, waits go on.
bool CallOff::now() { return innermost && innermost->asked_ && innermost->asked_(); }

// The order of the members matters: `stream` uses `context` and `socket`, and `socket` uses `io`.
// Destruction runs backwards, so each goes before what it depends on.
struct Connection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    std::shared_ptr<ssl::context> context;    // shared by the process; kept while the stream uses it
    std::optional<ssl::stream<tcp::socket&>> stream;
    Clock::time_point deadline;
    bool on_call = innermost != nullptr;  // made under a CallOff: its waits look at it
    std::string host, peer;
    std::string pending;  // read past the last line handed out

    // Runs one asynchronous step to its end or to the deadline, and answers
    // its outcome; at the deadline the socket is closed, which ends the step.
    error_code run(const std::function<void(std::function<void(const error_code&)>)>& start,
                   const std::string& what) {
        std::optional<error_code> result;
        // The step before ran `io` out of work, which leaves it stopped; without restart() the
        // next run_until() would return at once.
        io.restart();
        start([&](const error_code& ec) { result = ec; });
        bool called_off = false;
        for (;;) {
            auto until = deadline;
            if (on_call) until = std::min(deadline, Clock::now() + CALL_OFF_STEP);
            io.run_until(until);
            // Looked at before the clock, so a step that finished in the last slice counts even if
            // the deadline has just passed.
            if (result) return *result;
            if (Clock::now() >= deadline) break;
            if (CallOff::now()) {
                called_off = true;
                break;
            }
        }
        // The pending handler refers to `result` and to the caller's buffers. Closing the socket
        // aborts the step, and run() lets the handler finish before the throw takes those
        // variables away.
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        throw NetError(Kind::timeout, what + (called_off ? ": called off" : ": timed out"));
    }

    // A failed step gets the caller's `kind`; a time-out or call-off leaves run() as Kind::timeout
    // whatever `kind` says.
    void wait(const std::function<void(std::function<void(const error_code&)>)>& start, Kind kind,
              const std::string& what) {
        if (error_code ec = run(start, what)) throw NetError(kind, what + ": " + ec.message());
    }

    // Goes straight to the network without looking at `pending`, so callers have to deal with that
    // first.
    std::size_t read_some(char* data, std::size_t n) {
        std::size_t got = 0;
        const std::string what = "reading from " + peer;
        error_code ec = run(
            [&](auto done) {
                auto read = [&got, done](const error_code& e, std::size_t k) {
                    got = k;
                    done(e);
                };
                if (stream)
                    stream->async_read_some(asio::buffer(data, n), read);
                else
                    socket.async_read_some(asio::buffer(data, n), read);
            },
            what);
        // A peer that closes without TLS's closing message ends the stream as
        // well; whoever reads knows from the content whether it was complete.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return got;
        if (ec) throw NetError(Kind::io, what + ": " + ec.message());
        return got;
    }
};

namespace {

// One name lookup. getaddrinfo cannot be interrupted (on a network that drops
// everything it waits for the resolver's own time limits, several seconds
// each), so it runs on a thread of its own, which a waiter that gives up
// leaves behind: it ends on its own and touches nothing but this record.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    std::string error;
    std::vector<tcp::endpoint> found;
};

std::vector<tcp::endpoint> look_up(const std::string& host, const std::string& port, Clock::time_point deadline) {
    const std::string what = "could not resolve " + host;
    // Owned by both sides, so the record lives until the later of the two lets go. The thread
    // captures host and port as copies because the waiter may be gone by then.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        base::NameLookup answer = base::look_up_name(host, port, base::Family::any, true);
        std::vector<tcp::endpoint> found;
        for (const std::string& a : answer.addresses) {
            // An address arrives as the raw bytes of a socket address; resize() then sets the
            // endpoint's length to match.
            tcp::endpoint e;
            std::memcpy(e.data(), a.data(), a.size());
            e.resize(a.size());
            found.push_back(e);
        }
        // Taken after the slow lookup, just to publish its result, so that the waiter can still
        // wake and give up in the meantime.
        std::lock_guard lk(lookup->mu);
        lookup->status = answer.status;
        lookup->error = std::move(answer.error);
        lookup->found = std::move(found);
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    std::unique_lock lk(lookup->mu);
    for (;;) {
        // The answer may be in before the first wait, with its notification already past. The
        // second test, after the wait, lets an answer win over a deadline reached at the same
        // moment.
        if (lookup->done) break;
        auto until = deadline;
        if (innermost) until = std::min(deadline, Clock::now() + CALL_OFF_STEP);
        lookup->cv.wait_until(lk, until);
        if (lookup->done) break;
        if (Clock::now() >= deadline) throw NetError(Kind::timeout, what + ": timed out");
        if (CallOff::now()) throw NetError(Kind::timeout, what + ": called off");
    }
    if (lookup->status != 0) throw NetError(Kind::resolve, what + ": " + lookup->error);
    if (lookup->found.empty()) throw NetError(Kind::resolve, what + ": no address");
    return std::move(lookup->found);
}

}  // namespace

Connection::Connection(Clock::time_point deadline) : impl_(std::make_unique<Impl>()) { impl_->deadline = deadline; }

// Defined here because unique_ptr can delete an Impl only where that type is complete.
Connection::~Connection() = default;

const std::string& Connection::peer() const { return impl_->peer; }

bool Connection::secure() const { return impl_->stream.has_value(); }

void Connection::set_deadline(Clock::time_point deadline) { impl_->deadline = deadline; }

void Connection::open(const std::string& host, const std::string& port) {
    auto& d = *impl_;
    d.host = host;
    // An IPv6 host gets brackets to set it apart from the port: "::1" and "443" give "[::1]:443".
    d.peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    std::vector<tcp::endpoint> found = look_up(host, port, d.deadline);
    d.wait([&](auto done) { asio::async_connect(d.socket, found, [done](const error_code& ec, const tcp::endpoint&) { done(ec); }); },
           Kind::connect, "could not connect to " + d.peer);
}

// Needs open() first, which connects the socket and stores the host name used below.
void Connection::start_tls(const tls::Policy& policy) {
    auto& d = *impl_;
    d.pending.clear();
    d.context = tls::client_context(policy);
    d.stream.emplace(d.socket, *d.context);
    // Has to precede the handshake, during which the peer's certificate is verified.
    tls::expect_host(d.stream->native_handle(), d.host, policy);
    std::string what = "TLS handshake with " + d.peer + " failed";
    try {
        d.wait([&](auto done) { d.stream->async_handshake(ssl::stream_base::client, done); }, Kind::tls, what);
    } catch (const NetError& e) {
        // The check that refused the peer says more than the handshake's error.
        long verdict = SSL_get_verify_result(d.stream->native_handle());
        if (e.kind() == Kind::tls && verdict != X509_V_OK)
            throw NetError(Kind::tls, what + ": " + X509_verify_cert_error_string(verdict));
        throw;
    }
}

void Connection::write(std::string_view data) {
    auto& d = *impl_;
    // Refers to the caller's bytes without copying them. That holds because wait() returns or
    // throws only after the step has ended.
    auto buf = asio::buffer(data.data(), data.size());
    d.wait(
        [&](auto done) {
            auto written = [done](const error_code& ec, std::size_t) { done(ec); };
            if (d.stream)
                asio::async_write(*d.stream, buf, written);
            else
                asio::async_write(d.socket, buf, written);
        },
        Kind::io, "writing to " + d.peer);
}

std::size_t Connection::read_some(char* data, std::size_t n) {
    auto& d = *impl_;
    // Left-over bytes go out first to keep the order of the stream. With 10 pending and `n` 4, the
    // call returns 4 without touching the network and 6 remain.
    if (!d.pending.empty()) {
        std::size_t k = std::min(n, d.pending.size());
        d.pending.copy(data, k);
        d.pending.erase(0, k);
        return k;
    }
    return d.read_some(data, n);
}

std::string Connection::read_line(std::size_t limit) {
    auto& d = *impl_;
    for (;;) {
        auto nl = d.pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = d.pending.substr(0, nl);
            d.pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Reached while no line end is in sight; it keeps a peer that does not send one from
        // filling the memory.
        if (d.pending.size() > limit) throw NetError(Kind::io, "line from " + d.peer + " too long");
        char buf[4096];
        // Impl's read, not Connection::read_some(), which would hand back the pending bytes again
        // and loop without reading anything new.
        std::size_t k = d.read_some(buf, sizeof buf);
        // An unfinished last line is reported as closed, not returned as if it were whole.
        if (k == 0) throw NetError(Kind::closed, d.peer + " closed the connection");
        d.pending.append(buf, k);
    }
}

}  // namespace ovrin::tandrel::net
