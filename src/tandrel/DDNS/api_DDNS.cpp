#include "tandrel/DDNS/api_DDNS.h"

#include <cctype>

#include "base/files.h"
#include "base/inet.h"
#include "base/name_lookup.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/settings/yaml_data.h"

namespace ovrin::tandrel::DDNS {

namespace {

constexpr double DEFAULT_TIMEOUT = 30.0;

std::string required(const yaml::ojson& doc, const char* key, const std::string& origin) {
    auto it = doc.find(key);
    if (it == doc.end()) throw ConfigError(origin + ": the key '" + key + "' is missing");
    // Null, maps and lists are refused along with empty text, so the returned value is never
    // empty.
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
        throw ConfigError(origin + ": the key '" + key + "' has no text value");
    return it->get<std::string>();
}

}  // namespace

DdnsConfig parse_config(std::string_view text, const std::string& origin) {
    yaml::ojson doc;
    try {
        doc = yaml::parse(text, yaml::Scalars::AsWritten);
    } catch (const yaml::YamlError& e) {
        throw ConfigError(origin + ": not valid YAML: " + e.what());
    }
    if (!doc.is_object()) throw ConfigError(origin + ": expected a map with token, zone and ipv4");
    DdnsConfig c;
    c.token = required(doc, "token", origin);
    c.zone = required(doc, "zone", origin);
    c.ipv4 = required(doc, "ipv4", origin);
    return c;
}

DdnsConfig load_config(const fs::path& path) {
    std::error_code ec;
    // With ec the test does not throw: a path that cannot be examined gives false, and so does a
    // directory.
    if (!fs::is_regular_file(path, ec)) throw ConfigError(path.string() + ": no such file");
    auto text = base::read_text(path);
    if (!text) throw ConfigError(path.string() + ": cannot read the file");
    return parse_config(*text, path.string());
}

std::string query_escape(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        // isalnum() needs a value in the unsigned char range, and the shift below needs a
        // non-negative one to index hex. Each byte is escaped by itself: '&' (0x26) gives %26, and
        // é in UTF-8 gives %C3%A9.
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

UpdateRequest::UpdateRequest(const std::string& base_url, const DdnsConfig& config) : token_(config.token) {
    std::string base = base::trim(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Escaped, so that a value holding '&' or '#' cannot change the query.
    url_ = base + UPDATE_PATH + "?token=" + query_escape(config.token) + "&zone=" + query_escape(config.zone) +
           "&ipv4=" + query_escape(config.ipv4);
}

std::string UpdateRequest::masked(std::string_view text) const {
    std::string out(text);
    // The token can show up raw or in the form it has in the URL: for a+b the text a%2Bb is masked
    // too.
    for (const std::string& secret : {token_, query_escape(token_)}) {
        // find() matches an empty text at every position, so an empty token must be skipped.
        if (secret.empty()) continue;
        // The search resumes behind the three stars, so a token made of stars cannot match its own
        // replacement forever.
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

UpdateAnswer send_update(const UpdateRequest& request, double timeout) {
    std::string error;
    auto answer = netutil::http_get(request.url(), timeout, {}, &error);
    // The transport's text is passed on as it is; DdnsUpdater::check() masks it before logging.
    if (!answer) throw std::runtime_error("the update request failed: " + error);
    if (answer->status < 200 || answer->status >= 300)
        throw std::runtime_error("the update request was answered " + std::to_string(answer->status) + ": " +
                                 request.masked(base::trim(answer->body)));
    return {answer->status, answer->body};
}

std::string update_url(const config::Settings& settings) {
    config::ojson v = settings.get({"ddns", "update_url"});
    if (v.is_string() && !base::trim(v.get<std::string>()).empty()) return base::trim(v.get<std::string>());
    return DEFAULT_UPDATE_URL;
}

double update_timeout(const config::Settings& settings) {
    config::ojson v = settings.get({"ddns", "timeout"});
    return v.is_number() && v.get<double>() > 0 ? v.get<double>() : DEFAULT_TIMEOUT;
}

std::string resolve_ipv4(const std::string& zone) {
    const base::NameLookup found = base::look_up_name(zone, "", base::Family::ipv4);
    const auto first = found.addresses.empty() ? std::nullopt : base::ipv4_of(found.addresses.front());
    if (!first)
        throw std::runtime_error("cannot resolve " + base::repr(zone) + ": " +
                                 (found.status != 0 ? found.error : "no address"));
    return base::ipv4_text(*first);
}

upnp::Igd find_wan_ip_router(const config::Settings& settings) {
    upnp::Discovery how = upnp::discovery(settings);
    how.ip_only = true;
    return upnp::find_igd_service(how);
}

}  // namespace ovrin::tandrel::DDNS
