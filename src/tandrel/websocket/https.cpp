#include "tandrel/websocket/https.h"

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "tandrel/settings/config.h"
#include "tandrel/transport/http_client.h"

#include <stdexcept>

namespace ovrin::tandrel::websocket {

namespace {

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.websocket.https");
    return l;
}

const char* reason_class(long status) { return status >= 500 ? "Server Error" : "Client Error"; }

}  // namespace

// Works on bytes, unsigned so that the shifts below index the hex table correctly: "a b&é" in
// UTF-8 gives "a+b%26%C3%A9".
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
    o.tls = tls::backend_policy(settings);
    return o;
}

// Presence of the body decides, not its length: an empty response is still a success.
ojson PostResult::value() const {
    if (body) return *body;
    return ojson{{"error", error}};
}

std::string PostResult::text() const { return body ? *body : base::dumps(value()); }

PostResult send_post_request(const std::string& url, const FormFields& fields, const std::vector<PostFile>& files,
                             const PostOptions& options) {
    auto fail = [&](const std::string& error) {
        log()->error("POST {}: {}", url, error);
        return PostResult{std::nullopt, error};
    };
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = options.headers;
    req.timeout = options.timeout;
    req.tls = options.tls;
    if (files.empty()) {
        req.content_type = "application/x-www-form-urlencoded";
        req.body = form_encode(fields);
    } else {
        std::vector<http::Part> parts;
        for (const auto& [name, value] : fields) parts.push_back({name, value, "", ""});
        for (const auto& f : files) {
            auto content = base::read_text(f.path);
            if (!content) return fail("cannot read " + f.path.string());
            parts.push_back({f.field, std::move(*content), f.filename, "application/octet-stream"});
        }
        // The content type must come from the same call as the body, since it names the boundary
        // that separates the parts.
        std::tie(req.body, req.content_type) = http::multipart(parts);
    }
    http::Response res;
    try {
        res = http::send(req);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The server's response body is dropped here; a 404 yields "404 Client Error for url: ...".
    if (res.status >= 400) return fail(std::to_string(res.status) + " " + reason_class(res.status) + " for url: " + url);
    return PostResult{std::move(res.body), {}};
}

}  // namespace ovrin::tandrel::websocket
