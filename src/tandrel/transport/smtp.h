// A mail client for single messages: SMTP over implicit TLS or upgraded with
// STARTTLS, with an optional login (PLAIN or LOGIN). A plain connection that
// was asked to upgrade never goes on without TLS, so a server that drops the
// offer cannot get the password. The whole exchange ends by one time limit.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tandrel/transport/tls.h"

namespace ovrin::tandrel::smtp {

struct Server {
    std::string host;
    long port = 587;
    bool implicit_tls = false;  // TLS from the first byte
    bool starttls = true;       // on a plain connection: upgrade, and refuse to go on without it
    std::string user;           // log in when set
    std::string password;
    tls::Policy tls;
    double timeout = 20;        // seconds, the whole exchange
};

// The server refused a step; what() names the step and quotes its answer.
class SmtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Hands `message` (headers and body; any line ends) over for `to`, sent by
// `from`. Throws SmtpError, or net::NetError for connection failures.
void send(const Server& server, const std::string& from, const std::string& to, const std::string& message);

// Standard base64 with padding, on one line (logins, encoded words, attachments).
std::string base64(std::string_view data);

}  // namespace ovrin::tandrel::smtp
