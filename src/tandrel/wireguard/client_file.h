// A client's own .conf as this server writes it: its key and tunnel address,
// the DNS and MTU its device uses, and the server as its one peer. The relay,
// when it carries the clients, changes the endpoint and brings its MTU; a kept
// file is brought up to date with refreshed_route.
#pragma once

#include <optional>
#include <string>

#include "tandrel/wireguard/conf.h"

namespace ovrin::tandrel::wireguard {

struct ClientFile {
    std::string private_key;
    std::string address;  // with the network's prefix, "10.8.0.3/24"
    std::string dns;
    std::optional<int> mtu;  // none, or 0, writes no MTU line
    std::string server_public_key;
    std::string preshared_key;
    std::string endpoint;  // "host:port"
    std::string allowed_ips;
    int keepalive = 25;
};

// The file's configuration; dump() of it is the file.
WGConfig client_config(const ClientFile& file);

// The MTU line of a client file for `mtu` ("MTU = 1340"); none for none or 0.
std::optional<std::string> mtu_line(const std::optional<int>& mtu);

// A client file with its Endpoint line set to `endpoint` (kept as it is when
// absent) and its [Interface] MTU line to `mtu` (none when absent), where
// client_config puts it: keys, addresses and every other line as they were.
std::string refreshed_route(const std::string& text, const std::optional<std::string>& endpoint,
                            const std::optional<std::string>& mtu);

}  // namespace ovrin::tandrel::wireguard
