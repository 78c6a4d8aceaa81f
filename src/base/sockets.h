// The few socket calls made outside Asio, on IPv4: which local address the
// route to a host leaves from, the interfaces' addresses, whether a TCP
// connect succeeds in time, and the error pending on a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::base {

// Starts the system's socket layer where it must be started (Winsock); a no-op elsewhere.
void start_sockets();

// The local address the system would send to addr:port from (a UDP connect
// sends nothing, it only picks the route). Addresses in host order.
std::optional<std::uint32_t> route_source(std::uint32_t addr, std::uint16_t port);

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
