#include "tandrel/account/client.h"

#include "base/text.h"
#include "tandrel/transport/http_client.h"

namespace ovrin::tandrel::account {

namespace {

using Kind = TransportError::Kind;

Kind kind_of(const net::NetError& e) {
    switch (e.kind()) {
    case net::NetError::Kind::tls:
        return Kind::tls;
    case net::NetError::Kind::timeout:
        return Kind::timeout;
    case net::NetError::Kind::resolve:
    case net::NetError::Kind::connect:
    case net::NetError::Kind::closed:
        return Kind::unreachable;
    case net::NetError::Kind::io:
        // A broken connection, unless what came back was not HTTP at all.
        return base::starts_with(e.what(), "bad answer from ") ? Kind::other : Kind::unreachable;
    }
    return Kind::other;
}

}  // namespace

std::string escape(std::string_view text) { return base::percent_encoded(text, "-._~"); }

Client::Client(Target target) : target_(std::move(target)) {
    while (!target_.base_url.empty() && target_.base_url.back() == '/') target_.base_url.pop_back();
}

std::string Client::url(std::string_view path) const { return target_.base_url + std::string(path); }

std::string Client::url(const Call& call) const {
    std::string out = url(call.path);
    for (std::size_t i = 0; i < call.query.size(); ++i)
        out += (i == 0 ? "?" : "&") + escape(call.query[i].first) + "=" + escape(call.query[i].second);
    return out;
}

Answer Client::send(const Call& call, const std::optional<std::string>& token) const {
    http::Request req;
    req.method = call.method;
    req.url = url(call);
    req.tls = target_.tls;
    req.timeout = target_.timeout;
    if (target_.each_wait) req.wait_timeout = target_.timeout;
    req.headers = {{"X-Service", "Ovrin"}, {"Accept", "application/json"}};
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.insert(req.headers.end(), call.headers.begin(), call.headers.end());
    if (call.json) {
        req.content_type = "application/json";
        req.body = *call.json;
    }
    try {
        http::Response res = http::send(req);
        return Answer{res.status, std::move(res.body)};
    } catch (const net::NetError& e) {
        throw TransportError(kind_of(e), e.what());
    } catch (const tls::TlsError& e) {
        throw TransportError(Kind::tls, e.what());
    } catch (const std::exception& e) {
        throw TransportError(Kind::other, e.what());
    }
}

bool lacks_service(const nlohmann::ordered_json& user) {
    if (!user.is_object()) return false;
    auto it = user.find("services");
    if (it == user.end() || !it->is_array()) return false;
    for (const auto& s : *it)
        if (s.is_string() && s.get<std::string>() == "Ovrin") return false;
    return true;
}

}  // namespace ovrin::tandrel::account
