// A blocking TCP connection to one host, under TLS from the start or after a
// plain-text start (STARTTLS), whose every operation ends by one deadline set
// when it is made (or moved later). The HTTP client and the mailer talk through it; the
// certificate checks are those of tandrel/tls.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tandrel/transport/tls.h"

namespace ovrin::tandrel::net {

// What went wrong, in words ready for a log line ("could not connect to
// host:port: Connection refused", "TLS handshake with host:port failed:
// certificate has expired", "... timed out").
class NetError : public std::runtime_error {
public:
    enum class Kind { resolve, connect, tls, timeout, closed, io };
    NetError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// While one is alive on a thread, that thread's connection waits also end as
// soon as `asked` answers true (it is asked every 50 ms): each fails as timed
// out. For work being called off, such as a start of the agent when the
// program quits, whose lookups would otherwise run to their time limits.
// Scopes nest; the innermost one is asked.
class CallOff {
public:
    explicit CallOff(std::function<bool()> asked);
    ~CallOff();
    CallOff(const CallOff&) = delete;
    CallOff& operator=(const CallOff&) = delete;

    // Whether the innermost scope of this thread calls its waits off.
    static bool now();

private:
    std::function<bool()> asked_;
    CallOff* outer_;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    explicit Connection(Clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves `host` and connects to the first address that answers.
    void open(const std::string& host, const std::string& port);
    // The TLS handshake with the host given to open(). Anything the peer sent
    // before it and that was not read yet is dropped, never taken as protected.
    void start_tls(const tls::Policy& policy);
    bool secure() const;

    void write(std::string_view data);
    // Up to `n` bytes; 0 once the peer has closed the connection.
    std::size_t read_some(char* data, std::size_t n);
    // The next line without its line end; NetError (closed) when the peer
    // closes first, (io) when the line is longer than `limit`.
    std::string read_line(std::size_t limit = 64 * 1024);

    // Moves the deadline of the operations that follow.
    void set_deadline(Clock::time_point deadline);

    // "host:port", for messages.
    const std::string& peer() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::tandrel::net
