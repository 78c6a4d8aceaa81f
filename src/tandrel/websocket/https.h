// Form posts to the backend's notification views. They never fail towards the
// caller: any failure (connection, time-out, TLS, an HTTP status of 400 or more)
// is logged as "POST <url>: <error>" and comes back as the `error` map.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tandrel/transport/tls.h"

namespace ovrin::tandrel::config {
class Settings;
}

namespace ovrin::tandrel::websocket {

using ojson = nlohmann::ordered_json;

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A file part of a multipart form: field name, the file name the server sees, and
// the file on disk (read when the post is sent).
struct PostFile {
    std::string field;
    std::string filename;
    std::filesystem::path path;
};

struct PostOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    double timeout = 15.0;                                     // seconds, the whole exchange
    tls::Policy tls;                                           // certificate checks and trusted CAs
};

// Options for posts to the backend: its TLS policy (tandrel/tls.h).
PostOptions post_options(const config::Settings& settings);

// The outcome of a post: the response body (success) or the error's text.
struct PostResult {
    std::optional<std::string> body;
    std::string error;

    // The views answer exactly "OK" when they took the report; nothing else counts.
    bool is_ok() const { return body && *body == "OK"; }
    // The body as text, or {"error": "..."}.
    ojson value() const;
    // For log lines: the body, or the error map's JSON text.
    std::string text() const;
};

// POST `fields` to `url`: URL-encoded without files, multipart form data with them.
PostResult send_post_request(const std::string& url, const FormFields& fields,
                             const std::vector<PostFile>& files = {}, const PostOptions& options = {});

// HTML-form encoding of one value: blank as '+', everything but letters, digits and
// "_.-~" as %XX.
std::string form_encode(const std::string& value);
std::string form_encode(const FormFields& fields);

}  // namespace ovrin::tandrel::websocket
