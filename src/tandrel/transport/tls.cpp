/*
 * Turns a certificate policy into shared OpenSSL client contexts and readies single connections
 * for their host. The policy comes from the settings, client_context() finds or builds the context
 * holding the trusted CAs, and expect_host() sets the name on one connection. With checks on, both
 * are needed: the context has the chain verified, but only expect_host() ties the certificate to
 * the host, so it must run before the handshake and with the same policy. The contexts are kept in
 * one map under a mutex.
 */
#include "tandrel/transport/tls.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/inet.h"
#include "base/text.h"
#include "tandrel/settings/config.h"

namespace ovrin::tandrel::tls {

namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

// Reports the newest error and empties the thread's queue, so that old entries are not blamed on a
// later TLS call.
std::string openssl_error() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string ca_file_of(const config::Settings& s) {
    auto ca = s.get({"backend", "ca_file"});
    // A missing or non-string value, or one of blanks only, gives an empty path, which means no
    // extra CA file.
    return ca.is_string() ? base::trim(ca.get<std::string>()) : std::string();
}

// "5ad8a5d6.0": the name c_rehash and update-ca-certificates give a CA.
bool hashed_name(const std::string& name) {
    auto dot = name.find('.');
    // Exactly eight characters before the first dot and at least one after it, so "5ad8a5d6." is
    // refused. The loop below passes over the dot itself at index 8.
    if (dot != 8 || dot + 1 >= name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (i < 8 ? !std::isxdigit(c) : (i > 8 && !std::isdigit(c))) return false;
    }
    return true;
}

// One hashed name in one folder of the list is enough. A folder that cannot be read sets ec and is
// passed over without an exception.
bool holds_hashed_cas(const std::string& dirs) {
    for (const auto& dir : base::split(dirs, ':')) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (hashed_name(it->path().filename().string())) return true;
    }
    return false;
}

// A variable set to nothing counts as unset, so the defaults still apply.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void add_system_trust(X509_STORE* store) {
    SystemTrust where = system_trust();
    if (!where.dir.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (!lookup || !X509_LOOKUP_add_dir(lookup, where.dir.c_str(), X509_FILETYPE_PEM))
            throw TlsError("could not use the system's certificate folder " + where.dir + ": " + openssl_error());
    }
    // A missing system bundle leaves only the CA file trusted, as anywhere else
    // without system CAs; it never turns the checks off.
    if (!where.file.empty() && !X509_STORE_load_file(store, where.file.c_str())) ERR_clear_error();
}

std::shared_ptr<ssl::context> make_context(const Policy& policy) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // Idle connections (the two channels, most of the time) give their record
    // buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (!policy.verify) {
        // Returns before any CA is loaded, so a bad CA path cannot fail a connection without
        // checks.
        ctx->set_verify_mode(ssl::verify_none);
        return ctx;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    add_system_trust(store);
    // Unlike the system bundle, a CA file that was asked for must load; otherwise connections
    // would fail later with a less telling error.
    if (!policy.ca_file.empty() && !X509_STORE_load_file(store, policy.ca_file.c_str()))
        throw TlsError("could not load CA file " + policy.ca_file + ": " + openssl_error());
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace

Policy backend_policy(const config::Settings& settings) {
    Policy p;
    p.verify = settings.verify_ssl();
    if (p.verify) p.ca_file = ca_file_of(settings);
    return p;
}

Policy lookup_policy(const config::Settings& settings) {
    // verify keeps its default of true, whatever verify_ssl says.
    Policy p;
    p.ca_file = ca_file_of(settings);
    return p;
}

SystemTrust system_trust() {
    SystemTrust t;
    const char* file = env(X509_get_default_cert_file_env());
    const char* dir = env(X509_get_default_cert_dir_env());
    std::string folder = dir ? dir : X509_get_default_cert_dir();
    // A folder without hashed names is useless to the on-demand lookup, so dir stays empty and the
    // bundle steps in. With a hashed folder and SSL_CERT_FILE set, both are used.
    if (holds_hashed_cas(folder)) t.dir = folder;
    // A bundle named by the user is read as well; the default one only where
    // there is no hashed folder.
    if (file)
        t.file = file;
    else if (t.dir.empty())
        t.file = X509_get_default_cert_file();
    return t;
}

std::shared_ptr<ssl::context> client_context(const Policy& policy) {
    static std::mutex mu;
    static std::map<Policy, std::shared_ptr<ssl::context>> made;
    // Without checks the CA file plays no part.
    Policy key = policy.verify ? policy : Policy{false, {}};
    // Held while the context is built too, so threads asking at the same moment do not load the
    // CAs twice. A finished context stays for the life of the process; later changes to the CA
    // file are not seen.
    std::lock_guard lk(mu);
    auto& ctx = made[key];
    if (!ctx) {
        try {
            ctx = make_context(key);
        } catch (...) {
            // Leaves no empty entry behind after a failed build.
            made.erase(key);
            throw;
        }
    }
    return ctx;
}

void expect_host(ssl_st* connection, const std::string& host, const Policy& policy) {
    const bool literal = base::is_ip_text(host);
    // Server names are for DNS names only; an address is never sent as one.
    if (!literal && !SSL_set_tlsext_host_name(connection, host.c_str()))
        throw TlsError("could not set the TLS server name " + host + ": " + openssl_error());
    if (!policy.verify) return;
    // Owned by the connection, so it is not freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    int ok = 0;
    if (literal) {
        // An address is matched against the certificate's IP entries, not its DNS names.
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        // "*.example.com" may still match a host, "w*.example.com" may not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (!ok) throw TlsError("could not check the certificate for " + host + ": " + openssl_error());
}

}  // namespace ovrin::tandrel::tls
