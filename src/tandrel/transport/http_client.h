// The agent's HTTP client: one request per connection over http:// or https://,
// the whole exchange (name lookup, connection, TLS, request and answer) within
// one time limit, certificate checks by the policy of tandrel/tls.h. Used for
// the backend's form posts and account API (setup command) and the
// public-address lookups. Redirects are not followed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tandrel/transport/connection.h"
#include "tandrel/transport/tls.h"

namespace ovrin::tandrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;           // besides Host, User-Agent, Connection and the body's; an Accept
                               // here stands instead of the default one (*/*)
    std::string content_type;  // of the body; no body without it
    std::string body;
    double timeout = 15;       // seconds, the whole exchange
    tls::Policy tls;
    // When above zero, `timeout` bounds only connecting (name lookup,
    // connection, TLS handshake), and each later wait (sending, every read of
    // the answer) has this long anew: a slow but steady answer is an answer.
    double wait_timeout = 0;
};

struct Response {
    int status = 0;
    std::string body;
};

// Any status is an answer. A transport failure or an answer that is not HTTP
// throws net::NetError (no connection within the time limit: Kind::connect); a URL that is not http(s) or a header value that
// could split the request throws std::invalid_argument.
Response send(const Request& request);

// A part of a multipart form: a field, or a file when `filename` is set.
struct Part {
    std::string name;
    std::string content;
    std::string filename;
    std::string content_type;  // files only; default application/octet-stream
};

// The body of a multipart/form-data request and its Content-Type (with the boundary).
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts);

}  // namespace ovrin::tandrel::http
