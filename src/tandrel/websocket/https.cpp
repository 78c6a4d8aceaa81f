#include "tandrel/websocket/https.h"
#include "tandrel/curl_tls.h"

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "tandrel/config.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace ovrin::tandrel::websocket {

namespace {

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.websocket.https");
    return l;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct Easy {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h{curl_easy_init(), &curl_easy_cleanup};
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime{nullptr, &curl_mime_free};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};

    void add_header(const std::string& line) {
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw std::runtime_error("out of memory");
        headers.release();
        headers.reset(l);
    }
};

const char* reason_class(long status) { return status >= 500 ? "Server Error" : "Client Error"; }

}  // namespace

void ensure_curl_ready() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string form_encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += form_encode(k) + "=" + form_encode(v);
    }
    return out;
}

PostOptions post_options(const config::Settings& settings) {
    PostOptions o;
    o.verify = settings.verify_ssl();
    ojson ca = settings.get({"backend", "ca_file"});
    if (ca.is_string()) o.ca_file = ca.get<std::string>();
    return o;
}

ojson PostResult::value() const {
    if (body) return *body;
    return ojson{{"error", error}};
}

std::string PostResult::text() const { return body ? *body : base::dumps(value()); }

PostResult send_post_request(const std::string& url, const FormFields& fields, const std::vector<PostFile>& files,
                             const PostOptions& options) {
    ensure_curl_ready();
    auto fail = [&](const std::string& error) {
        log()->error("POST {}: {}", url, error);
        return PostResult{std::nullopt, error};
    };
    Easy e;
    if (!e.h) return fail("could not start an HTTP transfer");
    CURL* h = e.h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    std::string encoded;
    try {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        auto ms = static_cast<long>(options.timeout * 1000.0);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
        set_tls_checks(h, options.verify, options.ca_file);
        // Large bodies would otherwise wait a second for "100 Continue".
        e.add_header("Expect:");
        for (const auto& [name, value] : options.headers) e.add_header(name + ": " + value);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers.get());

        if (files.empty()) {
            encoded = form_encode(fields);
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, encoded.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(encoded.size()));
        } else {
            e.mime.reset(curl_mime_init(h));
            for (const auto& [name, value] : fields) {
                curl_mimepart* part = curl_mime_addpart(e.mime.get());
                curl_mime_name(part, name.c_str());
                curl_mime_data(part, value.data(), value.size());
            }
            for (const auto& f : files) {
                auto content = base::read_text(f.path);
                if (!content) return fail("cannot read " + f.path.string());
                curl_mimepart* part = curl_mime_addpart(e.mime.get());
                curl_mime_name(part, f.field.c_str());
                curl_mime_filename(part, f.filename.c_str());
                curl_mime_type(part, "application/octet-stream");
                curl_mime_data(part, content->data(), content->size());
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, e.mime.get());
        }
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        return fail(std::to_string(status) + " " + reason_class(status) + " for url: " + url);
    }
    return PostResult{std::move(body), {}};
}

}  // namespace ovrin::tandrel::websocket
