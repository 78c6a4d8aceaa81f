// The one client of the backend's account API, on the agent's HTTP client
// (tandrel/http_client.h): it builds each request (URL, query, the service's
// headers, the bearer token, a JSON body), sends it under the backend's TLS
// policy and hands back the status and body, or a transport failure sorted by
// what the user can do about it. It keeps no state: the desktop's session
// (auth/client.h) and the setup command (setup_cli_backend.h) hold their
// tokens and read the answers their own way. Redirects are not followed.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tandrel/account/endpoints.h"
#include "tandrel/transport/tls.h"

namespace ovrin::tandrel::account {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Target {
    std::string base_url;  // scheme://host[:port][/prefix]; trailing slashes are dropped
    tls::Policy tls;
    double timeout = 15;   // seconds
    // On: `timeout` for connecting (lookup, connection, TLS handshake) and
    // again for each later wait, so that a slow but steady answer is still an
    // answer. Off: `timeout` for the whole exchange.
    bool each_wait = false;
};

struct Call {
    std::string method;  // "GET" or "POST"
    std::string path;    // begins with a slash
    Pairs query;         // names and values percent-encoded here
    std::optional<std::string> json;  // the body, JSON text
    Pairs headers;       // besides X-Service, Accept, Authorization and Content-Type
};

struct Answer {
    int status = 0;
    std::string body;
};

// The exchange did not end in an answer.
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        tls,          // the certificate checks refused the peer, or TLS could not start
        timeout,      // the connection stood but the answer did not come in time
        unreachable,  // no connection: name unknown, refused, cut, or not in time
        other,        // anything else, such as an answer that is not HTTP
    };
    TransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// RFC 3986 percent-encoding: letters, digits and -._~ stay, every other byte becomes %XX.
std::string escape(std::string_view text);

class Client {
public:
    explicit Client(Target target);

    const Target& target() const { return target_; }
    // The base URL followed directly by `path`.
    std::string url(std::string_view path) const;
    // The URL with the encoded query, as the request names it.
    std::string url(const Call& call) const;

    // One request; any status is an answer. Everything else throws
    // TransportError, a URL that is not http(s) or a header value that would
    // split the request too (as `other`).
    Answer send(const Call& call, const std::optional<std::string>& token) const;

private:
    Target target_;
};

// A `services` list that does not name this service: the account has no
// server plan. A user map without the list says nothing about it.
bool lacks_service(const nlohmann::ordered_json& user);

}  // namespace ovrin::tandrel::account
