// The few socket calls made outside Asio, on IPv4: which local address the
// route to a host leaves from, whether a multicast group can be reached, the
// interfaces' addresses, whether a TCP connect succeeds in time, and the error
// pending on a socket.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ovrin::base {

// Starts the system's socket layer where it must be started (Winsock); a no-op elsewhere.
void start_sockets();

// The local address the system would send to addr:port from (a UDP connect
// sends nothing, it only picks the route). Addresses in host order.
std::optional<std::uint32_t> route_source(std::uint32_t addr, std::uint16_t port);

// Why a datagram to the multicast group:port could not leave this machine (no
// route), or nothing when it could; the route lookup of a send, sending nothing.
// `via` picks the interface: its address, its name, or empty for the system's choice.
std::optional<std::string> multicast_unreachable(std::uint32_t group, std::uint16_t port, const std::string& via);

// For UDP sockets another library opened and connected (a native handle):
// the local address it was bound to, in host order.
std::optional<std::uint32_t> socket_local_address(std::intptr_t socket);

// One datagram waited for up to `timeout_ms`. `refused`: the peer's port is
// closed (the system saw an ICMP port unreachable).
struct Received {
    enum class Got { datagram, nothing, refused } got = Got::nothing;
    std::size_t size = 0;
    std::uint32_t from = 0;  // host order
    std::uint16_t port = 0;
};
Received receive_datagram(std::intptr_t socket, std::span<std::uint8_t> buf, int timeout_ms);

// Around a send by such a library: forget the last socket error, then ask
// whether the send failed because the peer's port is closed.
void clear_socket_error();
bool socket_error_is_refusal();

// Whether a network interface of this name is in this machine's (or this
// network namespace's) list.
bool interface_exists(const std::string& name);

// Whether something accepts connections on the Unix domain socket at `path`
// (always false on Windows, whose services listen on named pipes).
bool local_socket_listening(const std::string& path);

// The IPv4 addresses of this machine's interfaces.
std::vector<std::uint32_t> interface_addresses();

// Whether a TCP connection to addr:port is accepted within `timeout` seconds.
bool tcp_connects(std::uint32_t addr, std::uint16_t port, double timeout);

// The error waiting on a socket (a native handle; 0 for none), which reading
// clears; nullopt when the socket cannot be asked.
std::optional<int> pending_socket_error(std::intptr_t socket);

inline bool socket_has_error(std::intptr_t socket) {
    const auto err = pending_socket_error(socket);
    return err && *err != 0;
}

}  // namespace ovrin::base
