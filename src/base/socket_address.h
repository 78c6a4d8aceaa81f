// The system's socket headers (Winsock's or POSIX's) and an IPv4 socket
// address, for base's own socket files only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace ovrin::base::os {

// addr:port, both given in host order.
inline sockaddr_in ipv4_endpoint(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace ovrin::base::os
