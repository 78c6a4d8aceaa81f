// A tiny HTTP/1.1 server on loopback for client tests: each request goes to a
// handler that scripts the answer, and every request is recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::testing {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string query;                           // without the '?'
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;  // wait before answering
};

class HttpFixture {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    explicit HttpFixture(Handler handler);
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<HttpRequest> requests() const;
    void set_handler(Handler handler);
    // Sends these bytes as soon as a client connects, then hangs up (not HTTP at all).
    void set_greeting(std::string bytes);

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    std::string greeting_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace ovrin::testing
