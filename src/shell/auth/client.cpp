/*
 * Talks to the account backend and holds the signed-in state: access token, refresh token and user
 * profile, all guarded by mu_. Requests pass through layers: send() makes one call and turns
 * transport failures into translated errors, send_auth() adds a single renewal and retry on 401,
 * and checked() turns error statuses into exceptions and returns the parsed body. login() or
 * restore() has to supply a token before send_auth() will send anything. The mutex is held around
 * the state alone and not during network calls, so a slow request does not block access to it.
 */
#include "shell/auth/client.h"

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/text.h"
#include "shell/config.h"
#include "shell/i18n.h"

#include <algorithm>


namespace ovrin::auth {

// Backend codes that have their own message: checked() builds the text key as "auth." plus the
// code, so a code added here needs a text under that key.
const std::vector<std::string> CODES = {"inactive", "in_use", "no_ovrin", "hardware_server", "other_device"};

ApiConfig ApiConfig::from(const shell::Config& c) {
    ApiConfig a;
    a.base_url = c.backend_base_url();
    a.login_endpoint = c.login_endpoint();
    a.refresh_endpoint = c.refresh_endpoint();
    a.verify_endpoint = c.verify_endpoint();
    a.provisioning_endpoint = c.provisioning_endpoint();
    a.register_endpoint = c.register_endpoint();
    a.unregister_endpoint = c.unregister_endpoint();
    a.release_endpoint = c.release_endpoint();
    a.relay_enable_endpoint = c.relay_enable_endpoint();
    a.relay_disable_endpoint = c.relay_disable_endpoint();
    a.me_endpoint = c.me_endpoint();
    a.resend_verification_endpoint = c.resend_verification_endpoint();
    // The cast to int drops a fraction: 0.5 would become 0, which the AuthClient constructor
    // raises to 1.
    a.timeout = static_cast<int>(c.timeout());
    a.verify_ssl = c.verify_ssl();
    // Not one of config.ini's documented keys: an optional extra CA for private deployments.
    a.ca_file = c.ca_file();
    return a;
}

std::string ApiConfig::url(std::string_view endpoint) const {
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // No separator is added, so the endpoint must bring its own leading slash: a base ending in
    // "//" joined with "/me" keeps exactly one slash between them.
    return base + std::string(endpoint);
}

namespace {

AuthError error_of(const std::string& key, const TextVars& vars = {}) { return AuthError(text(key, vars), key); }

bool is_code(const std::string& code) { return std::find(CODES.begin(), CODES.end(), code) != CODES.end(); }

// Answers an empty string when obj is not an object, the member is missing or it is not a string,
// so callers need only one empty() test and a malformed answer does not throw here.
std::string str_member(const ojson& obj, const char* name) {
    if (!obj.is_object()) return {};
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// An empty body is an empty map; anything but JSON is an error; JSON that is
// not an object carries nothing we read.
ojson read_body(const std::string& body) {
    if (base::trim(body).empty()) return ojson::object();
    auto parsed = base::try_parse_json(body);
    if (!parsed) throw error_of("auth.invalid_json");
    if (!parsed->is_object()) return ojson::object();
    return std::move(*parsed);
}

// The access token of a sign-in or refresh answer: `token`, else `access`.
std::optional<std::string> access_token(const ojson& body) {
    // An empty "token" counts as missing and lets "access" be tried.
    for (const char* name : {"token", "access"}) {
        std::string v = str_member(body, name);
        if (!v.empty()) return v;
    }
    return std::nullopt;
}

// A `services` list that does not name this service means the account has no server plan.
bool lacks_ovrin(const ojson& user) { return tandrel::account::lacks_service(user); }

ojson overlay(ojson base, const ojson& over) {
    // A shallow merge in which `over` wins: a nested object is replaced whole, and a null in
    // `over` overwrites too. When `over` is not an object, base comes back unchanged.
    if (over.is_object())
        for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
    return base;
}

}  // namespace

// api_ is built from config_, so config_ must be declared before it in the class. The extra CA
// file is handed over only when certificates are verified, and user_ starts as null, meaning
// nobody is signed in.
AuthClient::AuthClient(ApiConfig config)
    : config_(std::move(config)),
      api_({config_.base_url,
            {config_.verify_ssl, config_.verify_ssl ? config_.ca_file : std::string()},
            static_cast<double>(std::max(1, config_.timeout)),
            true}),
      user_(nullptr) {}

AuthClient::~AuthClient() = default;

AuthClient::Response AuthClient::send(const Request& req) {
    std::optional<std::string> token;
    {
        std::lock_guard lock(mu_);
        // Works on a copy of the token so the lock ends before the network call. The token may be
        // absent, as it is for a first login. HTTP error statuses are returned to the caller; only
        // transport failures throw.
        token = token_;
    }
    tandrel::account::Call call{req.method, req.endpoint, req.query, std::nullopt, req.headers};
    if (req.body) call.json = base::dumps(*req.body);
    try {
        auto answer = api_.send(call, token);
        return Response{answer.status, std::move(answer.body)};
    } catch (const tandrel::account::TransportError& e) {
        using Kind = tandrel::account::TransportError::Kind;
        switch (e.kind()) {
        case Kind::tls:
            throw error_of("auth.tls_error");
        case Kind::timeout:
            throw error_of("auth.timeout");
        case Kind::unreachable:
            throw error_of("auth.connection_error");
        case Kind::other:
            break;
        }
        throw error_of("auth.network_error", {{"error", e.what()}});
    }
}

// Sends at most twice. After a 401 the token is renewed and the request repeated once; a 401 that
// remains, because the renewal failed or the new token was refused as well, becomes
// session_expired. The lock closes before send() and refresh(), which take mu_ themselves.
AuthClient::Response AuthClient::send_auth(const Request& req) {
    {
        std::lock_guard lock(mu_);
        if (!token_) throw error_of("auth.login_first");
    }
    Response resp = send(req);
    if (resp.status == 401 && refresh()) resp = send(req);
    if (resp.status == 401) throw error_of("auth.session_expired");
    return resp;
}

ojson AuthClient::checked(const Request& req, const std::string& what_key) {
    Response resp = send_auth(req);
    ojson body = read_body(resp.body);  // first, so an error page that is not JSON says so
    std::string code = str_member(body, "code");
    std::string detail = str_member(body, "detail");
    if (resp.status == 409) {
        // A 409 without a code is taken as "in_use", which is a known code, so its own text is
        // shown and detail is ignored. With an unknown code such as "foo", detail is shown if
        // present, else the in_use text, and the exception still carries "foo".
        std::string c = code.empty() ? "in_use" : code;
        ojson device = body.contains("device") && body["device"].is_object() ? body["device"] : ojson::object();
        if (is_code(c)) throw DeviceConflict(text("auth." + c), "auth." + c, c, device);
        if (!detail.empty()) throw DeviceConflict(detail, "", c, device);
        throw DeviceConflict(text("auth.in_use"), "auth.in_use", c, device);
    }
    if (resp.status >= 400) {
        // The message goes from specific to general: known code, then the backend's detail, then a
        // generic text naming the action. There 404 gives rejected_action, while 402 or 500 gives
        // cannot_complete.
        if (is_code(code)) throw error_of("auth." + code);
        if (!detail.empty()) throw AuthError(detail);
        bool rejected = resp.status == 400 || resp.status == 403 || resp.status == 404;
        throw error_of(rejected ? "auth.rejected_action" : "auth.cannot_complete",
                       {{"what", text(what_key)}, {"code", std::to_string(resp.status)}});
    }
    return body;
}

ojson AuthClient::login(const std::string& username, const std::string& password) {
    Response resp = send({"POST", config_.login_endpoint, {}, ojson{{"username", username}, {"password", password}}, {}});
    // login() uses send() directly because a 401 here means a wrong name or password, not an
    // expired token to renew. The tests run in order, so 503 gives server_error and 429 gives
    // rejected.
    if (resp.status == 400 || resp.status == 401 || resp.status == 403) throw error_of("auth.bad_credentials");
    if (resp.status >= 500) throw error_of("auth.server_error", {{"code", std::to_string(resp.status)}});
    if (resp.status >= 400) throw error_of("auth.rejected", {{"code", std::to_string(resp.status)}});
    ojson body = read_body(resp.body);
    auto access = access_token(body);
    if (!access) throw error_of("auth.no_token");
    ojson given_user = body.contains("user") ? body["user"] : ojson(nullptr);
    if (lacks_ovrin(given_user)) throw error_of("auth.no_ovrin");
    ojson user = overlay(ojson{{"username", username}}, given_user);
    std::string refresh = str_member(body, "refresh");
    // State is written only after all checks have passed, so a failed login leaves the previous
    // session as it was. Without a refresh token in the answer, refresh() and session() have
    // nothing to work with.
    std::lock_guard lock(mu_);
    token_ = *access;
    refresh_ = refresh.empty() ? std::nullopt : std::optional<std::string>(refresh);
    user_ = user;
    return user;
}

bool AuthClient::verify() {
    {
        std::lock_guard lock(mu_);
        if (!token_) return false;
    }
    try {
        // Goes through send(), not send_auth(), so an expired token answers false instead of being
        // renewed.
        return send({"GET", config_.verify_endpoint, {}, std::nullopt, {}}).status == 200;
    } catch (const AuthError&) {
        return false;
    }
}

// Uses send() rather than send_auth(), which would call back into refresh() on a 401. A false
// result leaves the old access token in place, and success replaces only the access token.
bool AuthClient::refresh() {
    std::optional<std::string> rt;
    {
        std::lock_guard lock(mu_);
        rt = refresh_;
    }
    if (!rt) return false;
    Response resp;
    try {
        resp = send({"POST", config_.refresh_endpoint, {}, ojson{{"refresh", *rt}}, {}});
    } catch (const AuthError&) {
        return false;
    }
    if (resp.status != 200) return false;
    auto access = access_token(read_body(resp.body));
    if (!access) return false;
    std::lock_guard lock(mu_);
    token_ = *access;
    return true;
}

// A failed request, an expired session and a status other than 200 all give an empty object, so
// callers cannot tell them apart; restore() then carries on with the name it already has.
ojson AuthClient::me() {
    Response resp;
    try {
        resp = send_auth({"GET", config_.me_endpoint, {}, std::nullopt, {}});
    } catch (const AuthError&) {
        return ojson::object();
    }
    if (resp.status != 200) return ojson::object();
    return read_body(resp.body);
}

namespace {

void require_ready_fields(const ojson& record) {
    for (const char* key : {"device_token", "email", "ws_token"}) {
        auto it = record.find(key);
        // Missing, null and empty string are refused alike, and the error names the first such key
        // in the order of the list.
        if (it == record.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
            throw error_of("auth.missing_field", {{"key", key}});
    }
}

}  // namespace

ojson AuthClient::fetch_provisioning(const std::string& device_id, int vpn_port) {
    ojson record = checked({"GET",
                            config_.provisioning_endpoint,
                            {{"vpn_port", std::to_string(vpn_port)}, {"device_id", device_id}},
                            std::nullopt,
                            {{"X-Device-Id", device_id}}},
                           "auth.what_provisioning");
    std::string state = str_member(record, "state");
    // Only "ready" must carry credentials; "new" and "other_device" are returned for the caller to
    // decide on. Any other state throws, shown as raw JSON when it is not a string: 5 appears as
    // 5.
    if (state == "ready") require_ready_fields(record);
    else if (state != "new" && state != "other_device") {
        std::string shown = record.contains("state") && !record["state"].is_string() ? record["state"].dump() : state;
        throw error_of("auth.unknown_state", {{"state", shown}});
    }
    return record;
}

ojson AuthClient::register_device(const ojson& device, bool replace) {
    ojson body = device.is_object() ? device : ojson::object();
    // Set on a copy of device, overwriting any "replace" it already had. Unlike
    // fetch_provisioning(), the answer must hold the credentials whatever its state says.
    body["replace"] = replace;
    std::string id = str_member(device, "device_id");
    ojson record = checked({"POST", config_.register_endpoint, {}, body, {{"X-Device-Id", id}}}, "auth.what_register");
    require_ready_fields(record);
    return record;
}

ojson AuthClient::relay_enable(const std::string& public_key) {
    return checked({"POST", config_.relay_enable_endpoint, {}, ojson{{"public_key", public_key}}, {}},
                   "auth.what_relay");
}

ojson AuthClient::relay_disable() {
    return checked({"POST", config_.relay_disable_endpoint, {}, ojson::object(), {}}, "auth.what_relay_off");
}

// Parsed without throwing, so an unreadable answer gives false. "verified" counts as success
// because no mail is needed any more; errors from send_auth() still reach the caller.
bool AuthClient::resend_verification() {
    Response resp = send_auth({"POST", config_.resend_verification_endpoint, {}, ojson::object(), {}});
    if (resp.status != 200) return false;
    auto body = base::try_parse_json(resp.body, base::JsonTop::Object);
    std::string status = body ? str_member(*body, "status") : "";
    return status == "sent" || status == "verified";
}

// The answer's body is dropped: returning normally is the only sign of success, and a refusal
// arrives as an exception from checked().
void AuthClient::unregister_device(const std::string& device_id) {
    checked({"POST", config_.unregister_endpoint, {}, ojson{{"device_id", device_id}}, {{"X-Device-Id", device_id}}},
            "auth.what_unlink");
}

void AuthClient::release_device(const std::string& device_id) {
    checked({"POST", config_.release_endpoint, {}, ojson{{"device_id", device_id}}, {{"X-Device-Id", device_id}}},
            "auth.what_release");
}

// Gives the pair that restore() takes back. The username stands in for a missing email, and
// without a refresh token there is nothing worth saving.
std::optional<ojson> AuthClient::session() const {
    std::lock_guard lock(mu_);
    std::string email = str_member(user_, "email");
    if (email.empty()) email = str_member(user_, "username");
    if (!refresh_ || email.empty()) return std::nullopt;
    return ojson{{"email", email}, {"refresh", *refresh_}};
}

ojson AuthClient::restore(const std::string& email, const std::string& refresh_token) {
    {
        std::lock_guard lock(mu_);
        // Stored first because refresh() reads the token from the member, not from an argument; if
        // the renewal fails it is cleared again.
        refresh_ = refresh_token;
        user_ = ojson{{"username", email}, {"email", email}};
    }
    if (!refresh()) {
        std::lock_guard lock(mu_);
        refresh_.reset();
        throw error_of("auth.saved_session_expired");
    }
    ojson profile = me();
    if (lacks_ovrin(profile)) throw error_of("auth.no_ovrin");
    ojson user = overlay(ojson{{"username", email}, {"email", email}}, profile);
    std::lock_guard lock(mu_);
    user_ = user;
    return user;
}

bool AuthClient::needs_email_verification() const {
    std::lock_guard lock(mu_);
    if (!user_.is_object()) return false;
    // When present, ovrin_email_pending decides alone: false there answers false even if
    // requires_email_verification is true. The contains() tests matter because reading an absent
    // key from a const object is undefined.
    if (user_.contains("ovrin_email_pending")) return base::truthy(user_["ovrin_email_pending"]);
    return user_.contains("requires_email_verification") && base::truthy(user_["requires_email_verification"]);
}

// Keys in profile replace those held and the rest stay; a null user becomes an object first.
void AuthClient::merge_user(const ojson& profile) {
    std::lock_guard lock(mu_);
    user_ = overlay(user_.is_object() ? user_ : ojson::object(), profile);
}

// Clears local state only; no request is sent to the backend.
void AuthClient::logout() {
    std::lock_guard lock(mu_);
    token_.reset();
    refresh_.reset();
    user_ = nullptr;
}

// Returned by value, as in the two getters below, so the caller's copy stays valid when another
// thread renews or clears the state.
std::optional<std::string> AuthClient::token() const {
    std::lock_guard lock(mu_);
    return token_;
}

std::optional<std::string> AuthClient::refresh_token() const {
    std::lock_guard lock(mu_);
    return refresh_;
}

ojson AuthClient::user() const {
    std::lock_guard lock(mu_);
    return user_;
}

}  // namespace ovrin::auth
