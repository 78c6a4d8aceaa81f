#include "tandrel/system/netutil.h"

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/transport/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ovrin::tandrel::netutil {

using ojson = config::ojson;

namespace {

struct Probe {
    std::string host;
    int port;
};

Probe probe(const config::Settings& s) {
    ojson host = s.get({"network", "probe_host"}, DEFAULT_PROBE_HOST);
    ojson port = s.get({"network", "probe_port"}, DEFAULT_PROBE_PORT);
    return {host.is_string() ? host.get<std::string>() : DEFAULT_PROBE_HOST,
            port.is_number_integer() ? port.get<int>() : DEFAULT_PROBE_PORT};
}

std::vector<std::string> echo_bases(const config::Settings& s) {
    ojson v = s.get({"network", "ip_echo_services"});
    if (!v.is_array()) return DEFAULT_ECHO_SERVICES;
    std::vector<std::string> out(3);
    for (size_t i = 0; i < 3 && i < v.size(); ++i) {
        if (!v[i].is_string()) continue;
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
std::optional<sockaddr_in> ipv4_endpoint(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

std::string text_of(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::vector<std::string> host_name_addresses() {
    char name[HOST_NAME_MAX + 1] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next)
        out.push_back(text_of(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr));
    freeaddrinfo(res);
    return out;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::vector<std::string> public_ip_services(const config::Settings& settings) {
    return services(settings, "/?format=json");
}

std::vector<std::string> diagnosis_ip_services(const config::Settings& settings) {
    return services(settings, "/");
}

std::optional<std::string> get_local_ip(const config::Settings& settings) {
    const Probe p = probe(settings);
    if (auto target = ipv4_endpoint(p.host, p.port)) {
        Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        // Connecting a UDP socket sends nothing; it only makes the kernel pick the route.
        if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&*target), sizeof *target) == 0) {
            sockaddr_in me{};
            socklen_t len = sizeof me;
            if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) return text_of(me.sin_addr);
        }
    }
    auto by_name = host_name_addresses();
    if (!by_name.empty()) return by_name.front();
    return std::nullopt;
}

std::set<std::string> local_addresses(const config::Settings& settings) {
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            std::string a = text_of(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
            if (!a.empty()) out.insert(a);
        }
        freeifaddrs(list);
    }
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

std::optional<std::string> get_public_ip(const config::Settings& settings, double timeout) {
    static const auto log = base::logger("tandrel.netutil");
    const auto urls = public_ip_services(settings);
    for (size_t i = 0; i < urls.size(); ++i) {
        auto answer = http_get(urls[i], timeout, tls::lookup_policy(settings));
        if (!answer || answer->status < 200 || answer->status >= 300) continue;
        const bool json_service = urls[i].ends_with("?format=json");
        if (!json_service) {
            std::string body = base::trim(answer->body);
            if (!body.empty()) return body;
            continue;
        }
        try {
            ojson doc = base::parse_json(answer->body, "the answer of " + urls[i]);
            if (doc.is_object() && doc.contains("ip") && doc["ip"].is_string()) return doc["ip"].get<std::string>();
        } catch (const std::exception& e) {
            log->debug("public IP service {} answered no JSON: {}", urls[i], e.what());
        }
    }
    return std::nullopt;
}

bool there_is_connection(const config::Settings& settings, double timeout) {
    const Probe p = probe(settings);
    auto target = ipv4_endpoint(p.host, p.port);
    if (!target) return false;
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&*target), sizeof *target) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd pfd{s.fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout * 1000)) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool is_ip_address(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace ovrin::tandrel::netutil
