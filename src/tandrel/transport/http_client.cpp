/*
 * Sends one HTTP/1.1 request over a fresh net::Connection and returns the status and body of the
 * answer. send() takes the URL apart, builds the whole request text, and only then connects,
 * writes and feeds what it reads to Beast's parser until the answer is complete. multipart()
 * stands apart: it prepares a form body together with the content type that belongs to it. A URL
 * that parse_url() rejects ends in std::invalid_argument before a connection is made, while
 * network and parsing failures come as NetError.
 */
#include "tandrel/transport/http_client.h"

#include "base/text.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/rand.h>

#include <stdexcept>

namespace ovrin::tandrel::http {

namespace {

namespace beast = boost::beast;
using net::NetError;

// Answers larger than this are no answer of the services the agent talks to.
constexpr std::uint64_t BODY_LIMIT = 16 * 1024 * 1024;

struct Url {
    bool secure = false;
    std::string host, port, target, host_header;
};

Url parse_url(const std::string& url) {
    Url u;
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        u.secure = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        throw std::invalid_argument("not an http(s) URL: " + url);
    }
    auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    u.target = end == std::string::npos ? "/" : rest.substr(end);
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
    if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
    if (authority.find('@') != std::string::npos) throw std::invalid_argument("credentials in URL: " + url);
    std::string port;
    if (!authority.empty() && authority[0] == '[') {  // [v6]:port
        auto close = authority.find(']');
        if (close == std::string::npos) throw std::invalid_argument("bad host in URL: " + url);
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw std::invalid_argument("bad host in URL: " + url);
            port = authority.substr(close + 2);
        }
    } else {
        // Without a colon the npos length takes the whole authority as host, and the port stays
        // empty.
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (u.host.empty()) throw std::invalid_argument("no host in URL: " + url);
    for (char c : port)
        if (c < '0' || c > '9') throw std::invalid_argument("bad port in URL: " + url);
    const std::string standard = u.secure ? "443" : "80";
    u.port = port.empty() ? standard : port;
    u.host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    // The port is named in the Host header only when it differs from the scheme's standard one.
    if (u.port != standard) u.host_header += ":" + u.port;
    return u;
}

// Values come partly from outside (tokens, names): none may end the line early.
const std::string& header_value(const std::string& v) {
    // Refuses the value instead of cleaning it. The result refers to the argument, so it must not
    // outlive it.
    if (v.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("line break in a header value");
    return v;
}

std::string request_text(const Request& r, const Url& u) {
    std::string out = header_value(r.method) + " " + header_value(u.target) + " HTTP/1.1\r\n";
    out += "Host: " + u.host_header + "\r\n";
    bool own_accept = false;
    // Header names ignore case, so a caller's "ACCEPT" also replaces the default below.
    for (const auto& h : r.headers) own_accept = own_accept || base::lower(h.first) == "accept";
    out += "User-Agent: ovrin-agent\r\n";
    if (!own_accept) out += "Accept: */*\r\n";
    // One request per connection; this also lets an answer without a stated length end when the
    // peer closes.
    out += "Connection: close\r\n";
    for (const auto& [name, value] : r.headers) out += header_value(name) + ": " + header_value(value) + "\r\n";
    // The content type decides whether a body goes out: with it empty, `body` is not sent, and
    // POST and PUT announce a length of 0.
    if (!r.content_type.empty()) {
        out += "Content-Type: " + header_value(r.content_type) + "\r\n";
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    } else if (r.method == "POST" || r.method == "PUT") {
        out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    if (!r.content_type.empty()) out += r.body;
    return out;
}

// A form's names and file names between double quotes, as browsers write them.
std::string quoted(const std::string& s) {
    // A bare quote would end the name early and a line break would end the header line: a"b goes
    // out as a%22b.
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Twelve random bytes become 24 hex digits, 0xa7 giving "a7". The parts are not searched for the
// boundary; its randomness makes a match in them negligible.
std::string boundary() {
    unsigned char r[12];
    if (RAND_bytes(r, sizeof r) != 1) throw std::runtime_error("no random bytes for a form boundary");
    static const char* hex = "0123456789abcdef";
    std::string b = "------------------------ovrin";
    for (unsigned char c : r) {
        b += hex[c >> 4];
        b += hex[c & 15];
    }
    return b;
}

}  // namespace

// The two results belong together, as the content type names the boundary used in the body. A part
// without a file name becomes a plain field with no type of its own, and an empty list gives just
// the closing line.
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
    std::string b = boundary();
    std::string body;
    for (const auto& p : parts) {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
        if (!p.filename.empty()) {
            // The temporary string lives to the end of this whole expression, so the reference
            // header_value() returns still holds while it is appended.
            body += "; filename=\"" + quoted(p.filename) + "\"\r\nContent-Type: " +
                    header_value(p.content_type.empty() ? std::string("application/octet-stream") : p.content_type);
        }
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return {std::move(body), "multipart/form-data; boundary=" + b};
}

Response send(const Request& request) {
    const Url u = parse_url(request.url);
    const std::string text = request_text(request, u);
    using Clock = net::Connection::Clock;
    // Zero or negative seconds become one millisecond, so such a time limit expires almost at
    // once.
    auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s > 0 ? s : 0.001));
    };
    // Covers connecting and the TLS handshake, and the whole exchange when wait_timeout is not
    // set. With timeout 10 and wait_timeout 30, those first steps share 10 seconds, then the write
    // and each read get 30 of their own.
    net::Connection conn(Clock::now() + seconds(request.timeout));
    try {
        conn.open(u.host, u.port);
    } catch (const NetError& e) {
        // No connection in time is no connection, unlike a peer that took it and kept silent.
        if (e.kind() == NetError::Kind::timeout) throw NetError(NetError::Kind::connect, e.what());
        throw;
    }
    if (u.secure) conn.start_tls(request.tls);
    // Each wait from here on gets its own time limit, when asked.
    auto next_wait = [&] {
        if (request.wait_timeout > 0) conn.set_deadline(Clock::now() + seconds(request.wait_timeout));
    };
    next_wait();
    conn.write(text);

    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    // Lets one put() go on from the header into the body instead of stopping between them.
    parser.eager(true);
    // An answer to HEAD may state a length but carries no body; without this the parser would wait
    // for one.
    if (request.method == "HEAD") parser.skip(true);
    std::string buf;
    char chunk[16 * 1024];
    while (!parser.is_done()) {
        next_wait();
        std::size_t n = conn.read_some(chunk, sizeof chunk);
        beast::error_code ec;
        if (n == 0) {
            // Closing is a valid end for a body without a stated length. One cut short of its
            // Content-Length or its last chunk gives an error here.
            parser.put_eof(ec);
            if (ec) throw NetError(NetError::Kind::closed, conn.peer() + " closed the connection before the answer was complete");
            break;
        }
        buf.append(chunk, n);
        while (!buf.empty() && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(buf), ec);
            buf.erase(0, used);
            // need_more is no failure: the unparsed rest stays in `buf` and the outer loop reads
            // on. The test for 0 bytes used stops this loop from spinning without progress.
            if (ec == beast::http::error::need_more || (!ec && used == 0)) break;
            if (ec) throw NetError(NetError::Kind::io, "bad answer from " + conn.peer() + ": " + ec.message());
        }
    }
    auto& res = parser.get();
    // The status is not judged: a 404 or a redirect is returned like a 200, for the caller to
    // handle.
    return Response{static_cast<int>(res.result_int()), std::move(res.body())};
}

}  // namespace ovrin::tandrel::http
