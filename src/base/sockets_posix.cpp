// Sockets, getifaddrs and poll on POSIX systems.
#ifndef _WIN32

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/socket_address.h"
#include "base/sockets.h"

namespace ovrin::base {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void start_sockets() {}

std::optional<std::uint32_t> route_source(std::uint32_t addr, std::uint16_t port) {
    const sockaddr_in target = os::ipv4_endpoint(addr, port);
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return std::nullopt;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
    return ntohl(me.sin_addr.s_addr);
}

std::optional<std::string> multicast_unreachable(std::uint32_t group, std::uint16_t port, const std::string& via) {
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;  // a real send meets the same failure and says so
    if (!via.empty()) {
        ip_mreqn how{};
        if (inet_pton(AF_INET, via.c_str(), &how.imr_address) != 1)
            how.imr_ifindex = static_cast<int>(if_nametoindex(via.c_str()));
        (void)::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &how, sizeof how);
    }
    const sockaddr_in to = os::ipv4_endpoint(group, port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::strerror(errno);
    return std::nullopt;
}

bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool local_socket_listening(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<std::uint32_t> socket_local_address(std::intptr_t socket) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
    return ntohl(me.sin_addr.s_addr);
}

Received receive_datagram(std::intptr_t socket, std::span<std::uint8_t> buf, int timeout_ms) {
    const int fd = static_cast<int>(socket);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1) return {};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {errno == ECONNREFUSED ? Received::Got::refused : Received::Got::nothing};
    if (from.sin_family != AF_INET) return {};
    return {Received::Got::datagram, static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
}

void clear_socket_error() { errno = 0; }
bool socket_error_is_refusal() { return errno == ECONNREFUSED; }

std::vector<std::uint32_t> interface_addresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
    freeifaddrs(list);
    return out;
}

bool tcp_connects(std::uint32_t addr, std::uint16_t port, double timeout) {
    const sockaddr_in target = os::ipv4_endpoint(addr, port);
    Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd pfd{s.fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout * 1000)) != 1) return false;
    const auto err = pending_socket_error(s.fd);
    return err && *err == 0;
}

std::optional<int> pending_socket_error(std::intptr_t socket) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::nullopt;
    return err;
}

}  // namespace ovrin::base

#endif
