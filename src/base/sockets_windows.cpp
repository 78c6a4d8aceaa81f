// Winsock (started once per process), GetAdaptersAddresses and select.
#ifdef _WIN32

// Winsock first: <iphlpapi.h> would otherwise bring the old <winsock.h>.
#include "base/socket_address.h"

#include <iphlpapi.h>

#include <system_error>

#include "base/sockets.h"

namespace ovrin::base {

namespace {

struct Socket {
    SOCKET s;
    ~Socket() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

}  // namespace

void start_sockets() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::optional<std::uint32_t> route_source(std::uint32_t addr, std::uint16_t port) {
    start_sockets();
    const sockaddr_in target = os::ipv4_endpoint(addr, port);
    Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.s == INVALID_SOCKET || ::connect(s.s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return std::nullopt;
    sockaddr_in me{};
    int len = sizeof me;
    if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
    return ntohl(me.sin_addr.s_addr);
}

std::optional<std::string> multicast_unreachable(std::uint32_t group, std::uint16_t port, const std::string& via) {
    start_sockets();
    Socket s{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (s.s == INVALID_SOCKET) return std::nullopt;  // a real send meets the same failure and says so
    if (!via.empty()) {
        // An address, or an interface index in network order.
        in_addr how{};
        if (::inet_pton(AF_INET, via.c_str(), &how) != 1) how.s_addr = htonl(if_nametoindex(via.c_str()));
        (void)::setsockopt(s.s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&how), sizeof how);
    }
    const sockaddr_in to = os::ipv4_endpoint(group, port);
    if (::connect(s.s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::system_category().message(::WSAGetLastError());
    return std::nullopt;
}

bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

bool local_socket_listening(const std::string&) { return false; }

std::optional<std::uint32_t> socket_local_address(std::intptr_t socket) {
    sockaddr_in me{};
    int len = sizeof me;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&me), &len) != 0) return std::nullopt;
    return ntohl(me.sin_addr.s_addr);
}

Received receive_datagram(std::intptr_t socket, std::span<std::uint8_t> buf, int timeout_ms) {
    const auto s = static_cast<SOCKET>(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, &readable, nullptr, nullptr, &tv) != 1) return {};
    sockaddr_in from{};
    int len = sizeof from;
    const int n = ::recvfrom(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
    // Winsock reports an ICMP port unreachable on a UDP socket as a reset.
    if (n < 0) return {socket_error_is_refusal() ? Received::Got::refused : Received::Got::nothing};
    if (from.sin_family != AF_INET) return {};
    return {Received::Got::datagram, static_cast<std::size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
}

void clear_socket_error() { ::WSASetLastError(0); }

bool socket_error_is_refusal() {
    const int e = ::WSAGetLastError();
    return e == WSAECONNRESET || e == WSAECONNREFUSED;
}

std::vector<std::uint32_t> interface_addresses() {
    std::vector<std::uint32_t> out;
    ULONG size = 16 * 1024;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<unsigned char> buf(size);
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        const ULONG rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue;  // `size` now says how much it needs
        if (rc != NO_ERROR) return out;
        for (auto* a = list; a; a = a->Next)
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa && sa->sa_family == AF_INET)
                    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
            }
        return out;
    }
    return out;
}

bool tcp_connects(std::uint32_t addr, std::uint16_t port, double timeout) {
    start_sockets();
    const sockaddr_in target = os::ipv4_endpoint(addr, port);
    Socket s{::socket(AF_INET, SOCK_STREAM, 0)};
    if (s.s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    if (::ioctlsocket(s.s, FIONBIO, &non_blocking) != 0) return false;
    if (::connect(s.s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.s, &writable);
    FD_SET(s.s, &failed);
    const long micros = static_cast<long>(timeout * 1e6);
    timeval tv{micros / 1000000, micros % 1000000};
    if (::select(0, nullptr, &writable, &failed, &tv) != 1 || !FD_ISSET(s.s, &writable)) return false;
    const auto err = pending_socket_error(static_cast<std::intptr_t>(s.s));
    return err && *err == 0;
}

std::optional<int> pending_socket_error(std::intptr_t socket) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return std::nullopt;
    return err;
}

}  // namespace ovrin::base

#endif
