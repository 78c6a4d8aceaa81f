// The one rule for the certificate checks of every TLS connection the program
// opens (both backend channels, form posts, address lookups, mail, the account
// clients): with checks on, the peer's certificate must chain to a trusted CA
// and name the host; trusted are the system's CAs and, when set, a CA file
// besides them. A CA file only ever adds trust. With checks off nothing is
// checked (testing only).
//
// The system's CAs are read on demand from the hashed certificate folder
// (only the issuer a peer needs is loaded), or from the bundle file where
// there is no such folder. One client context per policy serves the whole
// process: certificates are loaded once, and every connection shares them.
//
// Settings read here (all optional):
//   backend / verify_ssl   checks on the backend's connections (default true)
//   backend / ca_file      PEM file of CAs trusted besides the system's, for
//                          every connection (private deployments, tests)
#pragma once

#include <compare>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace ovrin::tandrel::config {
class Settings;
}

namespace ovrin::tandrel::tls {

struct Policy {
    bool verify = true;    // check the certificate chain and the host name
    std::string ca_file;   // trusted besides the system's CAs; empty: none

    auto operator<=>(const Policy&) const = default;
};

// The CA file cannot be read, or TLS cannot be set up at all.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend's connections: checks per backend / verify_ssl, trust per backend / ca_file.
Policy backend_policy(const config::Settings& settings);
// Services that are not the backend (the public-address echoes): always checked,
// with the same trust as the backend's.
Policy lookup_policy(const config::Settings& settings);

// Where the system's CAs are: a hashed folder (dir) or a bundle (file). The
// usual OpenSSL variables SSL_CERT_DIR and SSL_CERT_FILE choose others.
struct SystemTrust {
    std::string dir;    // empty: no hashed folder
    std::string file;   // empty: the folder is enough
};
SystemTrust system_trust();

// The process's client context for `policy`, made at first use and then
// shared. Throws TlsError when the CA file cannot be loaded (the next call
// tries again).
std::shared_ptr<boost::asio::ssl::context> client_context(const Policy& policy);

// Readies one connection for `host`: the server name it asks for and, with
// checks on, the name (or address) the certificate must carry. Throws TlsError.
void expect_host(ssl_st* connection, const std::string& host, const Policy& policy);

}  // namespace ovrin::tandrel::tls
