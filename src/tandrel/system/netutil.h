// This machine's addresses: the local address that leads to the Internet, the
// set of its own addresses, the public address seen by echo services, and a
// quick connectivity test.
//
// Settings read here (all optional):
//   network / probe_host        host whose route picks the outgoing interface and
//                               that the connectivity test connects to (default 8.8.8.8)
//   network / probe_port        its port (default 53)
//   network / ip_echo_services  base URLs of the three public-IP echo services,
//                               in this order: one that answers plain text at its
//                               root and {"ip": ...} with ?format=json, one that
//                               answers plain text at /ip, one that answers plain
//                               text at its root. A null or empty entry leaves that
//                               service out. Their certificates are always checked,
//                               with the trust of tandrel/tls.h (backend / ca_file
//                               included).
#pragma once

#include "tandrel/settings/config.h"
#include "tandrel/transport/tls.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovrin::tandrel::netutil {

inline constexpr const char* DEFAULT_PROBE_HOST = "8.8.8.8";
inline constexpr int DEFAULT_PROBE_PORT = 53;
inline const std::vector<std::string> DEFAULT_ECHO_SERVICES = {
    "https://api.ipify.org", "https://ifconfig.me", "https://icanhazip.com"};

// The URLs get_public_ip asks, in order: service A with ?format=json, B at /ip, C.
std::vector<std::string> public_ip_services(const config::Settings& settings);
// The URLs the diagnosis asks, in order: A at its root (plain text), B at /ip, C.
std::vector<std::string> diagnosis_ip_services(const config::Settings& settings);

// IPv4 address of the interface that leads to the probe host; the host name's
// address when there is no route; absent when neither works.
std::optional<std::string> get_local_ip(const config::Settings& settings);

// Every IPv4 address of this machine (loopback included), plus get_local_ip().
std::set<std::string> local_addresses(const config::Settings& settings);

// The address the first answering echo service reports; absent when none answers.
std::optional<std::string> get_public_ip(const config::Settings& settings, double timeout = 5.0);

// True when a TCP connection to the probe host can be made within the time-out.
bool there_is_connection(const config::Settings& settings, double timeout = 3.0);

// A text that parses as an IPv4 or IPv6 address.
bool is_ip_address(const std::string& text);

struct HttpAnswer {
    long status = 0;
    std::string body;
};
// A plain GET with a time-out; absent on a transport failure or time-out, with
// the reason in `error` when given. https:// is checked by `tls` (default: the
// system's CAs).
std::optional<HttpAnswer> http_get(const std::string& url, double timeout, const tls::Policy& tls = {},
                                   std::string* error = nullptr);

}  // namespace ovrin::tandrel::netutil
