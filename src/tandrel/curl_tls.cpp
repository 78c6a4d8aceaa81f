/*
 * Sets the certificate options on a libcurl handle; full host name checking takes 2, and the CA
 * locations are set only while verifying.
 */
#include "tandrel/curl_tls.h"

namespace ovrin::tandrel {

void set_tls_checks(CURL* handle, bool verify, const std::string& ca_file) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (verify && !ca_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(handle, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
}

}  // namespace ovrin::tandrel
