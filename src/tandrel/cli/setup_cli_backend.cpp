/*
 * Talks to the account backend for the setup command and sorts its failures into two kinds:
 * SetupError for refusals the user can act on, NetworkError for transport trouble and unexpected
 * answers. login has to come first, because it stores the token that send attaches to later
 * requests. The other operations go through call, which picks the HTTP method, maps the status and
 * parses the answer. One mutex guards the token and the remembered device id and port, and it is
 * not held while a request is under way.
 */
#include "tandrel/cli/setup_cli_backend.h"

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_text.h"

namespace ovrin::tandrel::setup_cli {

using account::Endpoint;

const std::map<std::string, std::string> MESSAGES = {
    {"no_ovrin", "This account has no Ovrin server plan."},
    {"inactive", "The Ovrin server is inactive or cancelled."},
    {"hardware_server", "The Ovrin server is a hardware device; please contact support."},
    {"in_use", "Another machine is serving right now. Close the app there first."},
};

namespace {

// Used for statuses of 400 and up, so whatever is below 500 is a client error.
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

// An empty body is accepted as an empty record, so operations without an answer to give still
// succeed. Text that does not parse as a JSON object becomes a NetworkError that names the URL.
ojson answer_record(const std::string& body, const std::string& url) {
    if (body.empty()) return ojson::object();
    try {
        return base::parse_json(body, "the answer of " + url, base::JsonTop::Object);
    } catch (const base::JsonError& e) {
        throw NetworkError(e.what());
    }
}

// Tries a known code, then the backend's own detail, then the bare status. With status 409,
// {"code":"in_use"} gives the text from MESSAGES, {"code":"x","detail":"busy"} gives "busy", and
// an empty object gives "Rejected (409)".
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

std::string path_of(Endpoint e) { return std::string(account::path(e)); }

account::Target target_of(const config::Settings& settings, double timeout) {
    // The whole exchange within one time limit.
    return {settings.http_url(""), tls::backend_policy(settings), timeout, false};
}

}  // namespace

// api_ is built from settings_ and timeout_, not from the moved-from parameter, so these two
// members must stay declared before api_.
BackendClient::BackendClient(config::Settings settings, double timeout)
    : settings_(std::move(settings)), timeout_(timeout), api_(target_of(settings_, timeout_)) {}

// Returns a copy made under the lock, so the caller's value stays valid if a login replaces the
// token.
std::optional<std::string> BackendClient::token() const {
    std::lock_guard lk(mu_);
    return token_;
}

BackendClient::Answer BackendClient::send(const account::Call& call) const {
    try {
        account::Answer a = api_.send(call, token());
        return Answer{a.status, std::move(a.body)};
    } catch (const account::TransportError& e) {
        throw NetworkError(e.what());
    }
}

// The token is stored last, after the status, the token and the service plan have passed. A login
// that throws thus leaves the client with whatever token it had before.
ojson BackendClient::login(const std::string& email, const std::string& password) {
    account::Call c{"POST", path_of(Endpoint::login), {}, ojson{{"username", email}, {"password", password}}.dump(), {}};
    std::string url = api_.url(c);
    Answer a = send(c);
    // These statuses mean bad credentials for a login only; call gives 400 and 403 the backend's
    // refusal text instead.
    if (a.status == 400 || a.status == 401 || a.status == 403) throw SetupError("Wrong email or password.");
    if (a.status >= 400) throw NetworkError(http_error(a.status, url));
    const ojson answer = answer_record(a.body, url);
    const ojson* body = &answer;
    ojson token;
    if (body->is_object()) {
        token = body->value("token", ojson());
        // The token may come under either name; "access" is looked at only when "token" is missing
        // or empty.
        if (!base::truthy(token)) token = body->value("access", ojson());
    }
    if (!token.is_string() || token.get<std::string>().empty()) throw SetupError("Ovrin did not return a token.");
    ojson user = body->value("user", ojson::object());
    if (account::lacks_service(user)) throw SetupError(MESSAGES.at("no_ovrin"));
    {
        std::lock_guard lk(mu_);
        token_ = token.get<std::string>();
    }
    return user;
}

ojson BackendClient::call(Endpoint endpoint, const std::optional<ojson>& body, account::Pairs headers,
                          account::Pairs query) {
    account::Call c{body ? "POST" : "GET", path_of(endpoint), std::move(query), std::nullopt, std::move(headers)};
    if (body) c.json = body->dump();
    std::string url = api_.url(c);
    Answer a = send(c);
    // These three statuses carry a reason meant for the user. Others from 400 up, 401 included,
    // are reported as a NetworkError with status and URL. A refusal whose body is not JSON still
    // gets the generic text.
    if (a.status == 400 || a.status == 403 || a.status == 409)
        throw SetupError(refusal_text(parse_body(a.body).value_or(ojson::object()), a.status));
    if (a.status >= 400) throw NetworkError(http_error(a.status, url));
    return answer_record(a.body, url);
}

// Arguments that are given replace the remembered ones, and missing ones are filled in once and
// then kept. After provisioning("abc", 51999), a plain provisioning() asks again for "abc" and
// 51999, which lets the relay coordinator repeat the request without knowing either value.
ojson BackendClient::provisioning(const std::optional<std::string>& device_id, const std::optional<int>& vpn_port) {
    std::string id;
    int port;
    {
        std::lock_guard lk(mu_);
        if (device_id) device_id_ = device_id;
        if (vpn_port) vpn_port_ = vpn_port;
        if (!device_id_) device_id_ = settings_.device_id();
        if (!vpn_port_) vpn_port_ = DEFAULT_PORT;
        // Copied out so that the lock is released before call, which takes the same mutex through
        // token() and would otherwise deadlock.
        id = *device_id_;
        port = *vpn_port_;
    }
    return call(Endpoint::provisioning, std::nullopt, {{"X-Device-Id", id}}, {{"vpn_port", std::to_string(port)}});
}

ojson BackendClient::register_device(const ojson& payload) {
    std::string id = payload.value("device_id", "");
    return call(Endpoint::register_device, payload, {{"X-Device-Id", id}});
}

ojson BackendClient::unregister(const std::string& device_id) {
    return call(Endpoint::unregister, ojson{{"device_id", device_id}}, {{"X-Device-Id", device_id}});
}

ojson BackendClient::relay_enable(const std::string& public_key) {
    return call(Endpoint::relay_enable, ojson{{"public_key", public_key}});
}

// The empty object matters: without a body, call would send a GET.
ojson BackendClient::relay_disable() { return call(Endpoint::relay_disable, ojson::object()); }

}  // namespace ovrin::tandrel::setup_cli
