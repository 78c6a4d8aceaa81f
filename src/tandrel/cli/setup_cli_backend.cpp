#include "tandrel/cli/setup_cli_backend.h"

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "tandrel/transport/http_client.h"

namespace ovrin::tandrel::setup_cli {

const std::map<std::string, std::string> MESSAGES = {
    {"no_ovrin", "This account has no Ovrin server plan."},
    {"inactive", "The Ovrin server is inactive or cancelled."},
    {"hardware_server", "The Ovrin server is a hardware device; please contact support."},
    {"in_use", "Another machine is serving right now. Close the app there first."},
};

namespace {

const char* reason_class(long status) { return status >= 500 ? "Server Error" : "Client Error"; }

std::string http_error(long status, const std::string& url) {
    return std::to_string(status) + " " + reason_class(status) + " for url: " + url;
}

// A body that is not JSON counts as no body at all for refusals; a successful
// answer must be a JSON record.
std::optional<ojson> parse_body(const std::string& body) {
    if (body.empty()) return ojson::object();
    return base::try_parse_json(body);
}

ojson answer_record(const std::string& body, const std::string& url) {
    if (body.empty()) return ojson::object();
    try {
        return base::parse_json(body, "the answer of " + url, base::JsonTop::Object);
    } catch (const base::JsonError& e) {
        throw NetworkError(e.what());
    }
}

std::string refusal_text(const ojson& body, long status) {
    if (body.is_object()) {
        if (auto c = body.find("code"); c != body.end() && c->is_string()) {
            auto m = MESSAGES.find(c->get<std::string>());
            if (m != MESSAGES.end()) return m->second;
        }
        if (auto d = body.find("detail"); d != body.end() && base::truthy(*d))
            return d->is_string() ? d->get<std::string>() : base::dumps(*d);
    }
    return "Rejected (" + std::to_string(status) + ")";
}

}  // namespace

BackendClient::BackendClient(config::Settings settings, double timeout)
    : settings_(std::move(settings)), timeout_(timeout) {}

std::optional<std::string> BackendClient::token() const {
    std::lock_guard lk(mu_);
    return token_;
}

BackendClient::Answer BackendClient::send(const std::string& method, const std::string& url,
                                          const std::optional<ojson>& body,
                                          const std::vector<std::pair<std::string, std::string>>& extra_headers) const {
    http::Request req;
    req.method = method;
    req.url = url;
    req.timeout = timeout_;
    req.tls = tls::backend_policy(settings_);
    req.headers = {{"X-Service", "Ovrin"}, {"Accept", "application/json"}};
    if (auto t = token()) req.headers.emplace_back("Authorization", "Bearer " + *t);
    req.headers.insert(req.headers.end(), extra_headers.begin(), extra_headers.end());
    if (body) {
        req.content_type = "application/json";
        req.body = body->dump();
    }
    try {
        http::Response res = http::send(req);
        return Answer{res.status, std::move(res.body)};
    } catch (const std::exception& e) {
        throw NetworkError(e.what());
    }
}

ojson BackendClient::login(const std::string& email, const std::string& password) {
    std::string url = settings_.http_url("api/login/");
    Answer a = send("POST", url, ojson{{"username", email}, {"password", password}}, {});
    if (a.status == 400 || a.status == 401 || a.status == 403) throw SetupError("Wrong email or password.");
    if (a.status >= 400) throw NetworkError(http_error(a.status, url));
    const ojson answer = answer_record(a.body, url);
    const ojson* body = &answer;
    ojson token;
    if (body->is_object()) {
        token = body->value("token", ojson());
        if (!base::truthy(token)) token = body->value("access", ojson());
    }
    if (!token.is_string() || token.get<std::string>().empty()) throw SetupError("Ovrin did not return a token.");
    ojson user = body->value("user", ojson::object());
    if (user.is_object()) {
        auto services = user.find("services");
        if (services != user.end() && services->is_array()) {
            bool found = false;
            for (const auto& s : *services) found = found || s == "Ovrin";
            if (!found) throw SetupError(MESSAGES.at("no_ovrin"));
        }
    }
    {
        std::lock_guard lk(mu_);
        token_ = token.get<std::string>();
    }
    return user;
}

ojson BackendClient::call(const std::string& method, const std::string& path, const std::optional<ojson>& body,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers,
                          const std::string& query) {
    std::string url = settings_.http_url(path);
    if (!query.empty()) url += "?" + query;
    Answer a = send(method, url, body, extra_headers);
    if (a.status == 400 || a.status == 403 || a.status == 409)
        throw SetupError(refusal_text(parse_body(a.body).value_or(ojson::object()), a.status));
    if (a.status >= 400) throw NetworkError(http_error(a.status, url));
    return answer_record(a.body, url);
}

ojson BackendClient::provisioning(const std::optional<std::string>& device_id, const std::optional<int>& vpn_port) {
    std::string id;
    int port;
    {
        std::lock_guard lk(mu_);
        if (device_id) device_id_ = device_id;
        if (vpn_port) vpn_port_ = vpn_port;
        if (!device_id_) device_id_ = settings_.device_id();
        if (!vpn_port_) vpn_port_ = DEFAULT_PORT;
        id = *device_id_;
        port = *vpn_port_;
    }
    return call("GET", "api/ovrin/provisioning/", std::nullopt, {{"X-Device-Id", id}},
                "vpn_port=" + std::to_string(port));
}

ojson BackendClient::register_device(const ojson& payload) {
    std::string id = payload.value("device_id", "");
    return call("POST", "api/ovrin/device/register/", payload, {{"X-Device-Id", id}});
}

ojson BackendClient::unregister(const std::string& device_id) {
    return call("POST", "api/ovrin/device/unregister/", ojson{{"device_id", device_id}},
                {{"X-Device-Id", device_id}});
}

ojson BackendClient::relay_enable(const std::string& public_key) {
    return call("POST", "api/ovrin/relay/enable/", ojson{{"public_key", public_key}});
}

ojson BackendClient::relay_disable() { return call("POST", "api/ovrin/relay/disable/", ojson::object()); }

}  // namespace ovrin::tandrel::setup_cli
