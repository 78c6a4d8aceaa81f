/*
 * Works out addresses in steps that fall back on one another: the route to the probe host first,
 * then the host name; for the public address, one web service after another until one gives a
 * usable answer. The probe settings feed both get_local_ip and there_is_connection, and the
 * service list feeds get_public_ip through http_get. Failures end as an absent value or false, and
 * no address or setting is kept here between calls.
 */
#include "tandrel/system/netutil.h"

#include "base/host_name.h"
#include "base/inet.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/name_lookup.h"
#include "base/sockets.h"
#include "base/text.h"
#include "tandrel/transport/http_client.h"

namespace ovrin::tandrel::netutil {

using ojson = config::ojson;

namespace {

struct Probe {
    std::string host;
    int port;
};

// A value of the wrong type counts as missing: a port given as the text "53" yields the default
// port.
Probe probe(const config::Settings& s) {
    ojson host = s.get({"network", "probe_host"}, DEFAULT_PROBE_HOST);
    ojson port = s.get({"network", "probe_port"}, DEFAULT_PROBE_PORT);
    return {host.is_string() ? host.get<std::string>() : DEFAULT_PROBE_HOST,
            port.is_number_integer() ? port.get<int>() : DEFAULT_PROBE_PORT};
}

// The position of a slot decides which path services() appends, so a service left out stays as an
// empty string instead of closing the gap. With ["x/", null] the slots are "x", "" and "", which
// leaves one service. An empty array turns all three off, while a value that is not an array
// brings back the defaults.
std::vector<std::string> echo_bases(const config::Settings& s) {
    ojson v = s.get({"network", "ip_echo_services"});
    if (!v.is_array()) return DEFAULT_ECHO_SERVICES;
    std::vector<std::string> out(3);
    for (size_t i = 0; i < 3 && i < v.size(); ++i) {
        if (!v[i].is_string()) continue;
        // Trailing slashes go because services() appends paths that begin with one.
        std::string base = base::trim(v[i].get<std::string>());
        while (!base.empty() && base.back() == '/') base.pop_back();
        out[i] = base;
    }
    return out;
}

std::vector<std::string> services(const config::Settings& s, const char* a_suffix) {
    const auto b = echo_bases(s);
    std::vector<std::string> out;
    if (!b[0].empty()) out.push_back(b[0] + a_suffix);
    if (!b[1].empty()) out.push_back(b[1] + "/ip");
    if (!b[2].empty()) out.push_back(b[2] + "/");
    return out;
}

// Resolves a numeric or named IPv4 host.
std::optional<uint32_t> ipv4_host(const std::string& host) {
    for (const auto& a : base::look_up_name(host, "", base::Family::ipv4).addresses)
        if (auto v4 = base::ipv4_of(a)) return v4;
    return std::nullopt;
}

std::vector<std::string> host_name_addresses() {
    const std::string name = base::host_name();
    if (name.empty()) return {};
    std::vector<std::string> out;
    for (const auto& a : base::look_up_name(name, "", base::Family::ipv4).addresses)
        if (auto v4 = base::ipv4_of(a)) out.push_back(base::ipv4_text(*v4));
    return out;
}

}  // namespace

std::vector<std::string> public_ip_services(const config::Settings& settings) {
    return services(settings, "/?format=json");
}

std::vector<std::string> diagnosis_ip_services(const config::Settings& settings) {
    return services(settings, "/");
}

std::optional<std::string> get_local_ip(const config::Settings& settings) {
    const Probe p = probe(settings);
    // A probe host that does not resolve and a target without a route both drop through to the
    // host name, where the first address found wins.
    if (auto target = ipv4_host(p.host))
        if (auto me = base::route_source(*target, static_cast<uint16_t>(p.port))) return base::ipv4_text(*me);
    auto by_name = host_name_addresses();
    if (!by_name.empty()) return by_name.front();
    return std::nullopt;
}

std::set<std::string> local_addresses(const config::Settings& settings) {
    std::set<std::string> out;
    for (uint32_t addr : base::interface_addresses()) {
        std::string a = base::ipv4_text(addr);
        if (!a.empty()) out.insert(a);
    }
    // The host name is asked only when the interfaces gave nothing. The routed address is added in
    // either case, and the set absorbs a duplicate.
    if (out.empty())
        for (auto& a : host_name_addresses()) out.insert(a);
    if (auto local = get_local_ip(settings)) out.insert(*local);
    return out;
}

std::optional<HttpAnswer> http_get(const std::string& url, double timeout, const tls::Policy& tls, std::string* error) {
    http::Request req;
    req.url = url;
    req.timeout = timeout;
    req.tls = tls;
    // The status is handed on unjudged, so callers test it themselves, as get_public_ip does for
    // 200 to 299. On success `error` keeps whatever it held before.
    try {
        http::Response res = http::send(req);
        return HttpAnswer{res.status, std::move(res.body)};
    } catch (const std::exception& e) {
        static const auto log = base::logger("tandrel.netutil");
        // The query may carry a token (the DDNS update): it stays out of the log.
        log->debug("GET {}: {}", url.substr(0, url.find('?')), e.what());
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// The time-out applies to each request, not to the whole search: three silent services at 5
// seconds each can take about 15.
std::optional<std::string> get_public_ip(const config::Settings& settings, double timeout) {
    static const auto log = base::logger("tandrel.netutil");
    const auto urls = public_ip_services(settings);
    for (size_t i = 0; i < urls.size(); ++i) {
        auto answer = http_get(urls[i], timeout, tls::lookup_policy(settings));
        if (!answer || answer->status < 200 || answer->status >= 300) continue;
        // This suffix comes from public_ip_services and is what marks a JSON answer. Changed there
        // but not here, the raw JSON text would be returned as the address.
        const bool json_service = urls[i].ends_with("?format=json");
        if (!json_service) {
            std::string body = base::trim(answer->body);
            if (!body.empty()) return body;
            continue;
        }
        // Text that does not parse, or a document without a string "ip", moves the search on to
        // the next service.
        try {
            ojson doc = base::parse_json(answer->body, "the answer of " + urls[i]);
            if (doc.is_object() && doc.contains("ip") && doc["ip"].is_string()) return doc["ip"].get<std::string>();
        } catch (const std::exception& e) {
            log->debug("public IP service {} answered no JSON: {}", urls[i], e.what());
        }
    }
    return std::nullopt;
}

// A probe host name that does not resolve counts as no connection.
bool there_is_connection(const config::Settings& settings, double timeout) {
    const Probe p = probe(settings);
    auto target = ipv4_host(p.host);
    return target && base::tcp_connects(*target, static_cast<uint16_t>(p.port), timeout);
}

bool is_ip_address(const std::string& text) {
    return base::is_ip_text(text);
}

}  // namespace ovrin::tandrel::netutil
