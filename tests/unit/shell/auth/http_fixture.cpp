/*
 * Serves scripted HTTP answers on loopback: one thread accepts connections and gives each a worker
 * thread. A worker reads one request, records it, asks the current handler for a reply, writes
 * that and closes the connection. The handler, the greeting and the recorded requests are shared
 * with the test under one mutex. The worker list has no lock, because only the accept thread
 * touches it until that thread has been joined.
 */
#include "http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace ovrin::testing {

HttpFixture::HttpFixture(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and several fixtures
    // can run side by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fixture: cannot listen");
    // The chosen port exists only after bind, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("fixture: pipe");
    // Started last, since serve() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

HttpFixture::~HttpFixture() {
    (void)!::write(stop_pipe_[1], "x", 1);
    // The accept thread goes first: once it has ended, no worker can be added while the loop below
    // joins them. A worker still waiting out a delay holds up destruction until it is done.
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Returns a copy, so the caller can walk it while workers go on recording.
std::vector<HttpRequest> HttpFixture::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void HttpFixture::set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

void HttpFixture::set_greeting(std::string bytes) {
    std::lock_guard lock(mu_);
    greeting_ = std::move(bytes);
}

void HttpFixture::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accept, so a stop wins over a connection that is waiting at the same
        // moment.
        if (fds[1].revents) return;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) workers_.emplace_back([this, fd] { handle(fd); });
    }
}

static const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

void HttpFixture::handle(int fd) {
    std::string greeting;
    {
        std::lock_guard lock(mu_);
        greeting = greeting_;
    }
    // The greeting replaces the whole exchange: nothing is read or recorded, and the handler is
    // not asked.
    if (!greeting.empty()) {
        (void)!::write(fd, greeting.data(), greeting.size());
        ::close(fd);
        return;
    }
    std::string data;
    char buf[4096];
    size_t head_end;
    // The head may arrive in pieces, so reading goes on until the blank line. Bytes of the body
    // that came along stay in data and are picked up further down.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) { ::close(fd); return; }
        data.append(buf, n);
    }
    HttpRequest req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, which gives "/a?b=1", then path "/a" and query "b=1".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header has no line end of its own, because head stops just before the blank
        // line.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t c = line.find(':');
        if (c != std::string::npos) {
            std::string name = line.substr(0, c);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(c + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers[name] = value;
        }
        pos = e + 2;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(head_end + 4);
    // Reads what the first part lacked; if the client hangs up early, the shorter body is kept.
    while (req.body.size() < want) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, n);
    }
    // The handler is copied and then run without the lock, so a handler may call requests()
    // without a deadlock, and a slow one does not block other workers. The request is recorded
    // first, so such a call already sees it.
    Handler handler;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        handler = handler_;
    }
    HttpReply reply = handler(req);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n" +
                      "Content-Type: " + reply.content_type + "\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
}

}  // namespace ovrin::testing
