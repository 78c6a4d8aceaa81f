// The certificate checks every libcurl transfer of the agent makes the same way.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ovrin::tandrel {

// With `verify`, the peer's certificate and host name are checked, against the
// system's CAs and, when given, `ca_file` as well (CAINFO alone would replace the
// built-in bundle; the hashed system folder keeps the public CAs trusted).
// Without it, nothing is checked.
void set_tls_checks(CURL* handle, bool verify, const std::string& ca_file = {});

}  // namespace ovrin::tandrel
