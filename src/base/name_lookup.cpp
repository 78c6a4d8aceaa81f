// getaddrinfo is the same call on POSIX and in Winsock (where the network is
// started first); only the error texts come from elsewhere.
#include <cstring>
#include <system_error>

#include "base/name_lookup.h"
#include "base/socket_address.h"
#include "base/sockets.h"

namespace ovrin::base {

NameLookup look_up_name(const std::string& host, const std::string& port, Family family, bool configured_only) {
    start_sockets();
    addrinfo hints{};
    hints.ai_family = family == Family::ipv4 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    hints.ai_flags = (configured_only ? AI_ADDRCONFIG : 0) | (port.empty() ? 0 : AI_NUMERICSERV);
    addrinfo* list = nullptr;
    NameLookup out;
    out.status = ::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
    if (out.status != 0) {
#ifdef _WIN32
        // Winsock's gai_strerror writes into one shared buffer; the codes are system error codes.
        out.error = std::system_category().message(out.status);
#else
        out.error = ::gai_strerror(out.status);
#endif
        if (out.error.empty()) out.error = "resolver error " + std::to_string(out.status);
        return out;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        out.addresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
    }
    if (list) ::freeaddrinfo(list);
    return out;
}

std::optional<std::uint32_t> ipv4_of(const std::string& address) {
    sockaddr_in sin{};
    if (address.size() != sizeof sin) return std::nullopt;
    std::memcpy(&sin, address.data(), sizeof sin);
    if (sin.sin_family != AF_INET) return std::nullopt;
    return ntohl(sin.sin_addr.s_addr);
}

}  // namespace ovrin::base
