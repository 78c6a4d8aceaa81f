// The program's TLS policy (tandrel/tls.h) on a libcurl transfer: the same
// checks, and the same shared CAs, as every other TLS connection.
#pragma once

#include <curl/curl.h>

#include "tandrel/transport/tls.h"

namespace ovrin::auth {

// With `policy.verify`, the peer's certificate and host name are checked
// against the system's CAs and the policy's CA file; without, nothing is
// checked. `policy` must outlive the transfer. A CA file that cannot be loaded
// fails the transfer as CURLE_SSL_CACERT_BADFILE.
void apply_tls_policy(CURL* handle, const tandrel::tls::Policy& policy);

}  // namespace ovrin::auth
