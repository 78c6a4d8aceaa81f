#include "shell/auth/curl_tls.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace ovrin::auth {

namespace {

// libcurl's own context for the connection takes the process's trusted CAs.
CURLcode share_trust(CURL*, void* ssl_ctx, void* policy) {
    try {
        auto shared = tandrel::tls::client_context(*static_cast<const tandrel::tls::Policy*>(policy));
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), SSL_CTX_get_cert_store(shared->native_handle()));
        return CURLE_OK;
    } catch (const std::exception&) {
        return CURLE_SSL_CACERT_BADFILE;
    }
}

}  // namespace

void apply_tls_policy(CURL* handle, const tandrel::tls::Policy& policy) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, policy.verify ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, policy.verify ? 2L : 0L);
    // Not libcurl's bundle: it would be read again for every connection.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (policy.verify) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &share_trust);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<tandrel::tls::Policy*>(&policy));
    }
}

}  // namespace ovrin::auth
