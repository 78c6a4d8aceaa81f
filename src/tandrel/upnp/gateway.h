// The UDP exchange with the default gateway for PCP and NAT-PMP: one request,
// answers checked by pcp.h / natpmp.h, retries on a short schedule, and only
// datagrams from the gateway's own address and port are read. PCP is spoken
// over Asio; NAT-PMP requests go out through libnatpmp, which also finds the
// default gateway for both.
#pragma once

#include "tandrel/upnp/pcp.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovrin::tandrel::upnp {

enum class Method { Pcp, NatPmp };

// "PCP", "NAT-PMP"; and the names of the settings and of the apply result, "pcp", "natpmp".
const char* method_label(Method m);
const char* method_name(Method m);

// The gateway refused, or did not answer in time. The text is ready for a person.
class GatewayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Granted {
    int external_port = 0;
    unsigned lifetime = 0;    // seconds
    std::string external_ip;  // empty when the answer carries none (NAT-PMP mappings)
};

// One gateway spoken to with one method.
class Gateway {
public:
    virtual ~Gateway() = default;
    virtual Method method() const = 0;
    virtual std::string address() const = 0;        // the gateway's
    virtual std::string local_address() const = 0;  // ours, as the gateway sees it

    // Creates or renews (lifetime > 0) or deletes (lifetime 0) the mapping of
    // `internal_port`; `protocol` is "UDP" or "TCP". PCP sends `nonce`, which
    // must be the same for every request about one mapping.
    virtual Granted map(const std::string& protocol, int internal_port, int external_port, unsigned lifetime,
                        const pcp::Nonce& nonce) = 0;
    // The gateway's external address, when it can tell.
    virtual std::optional<std::string> external_address() = 0;
};

struct GatewayOptions {
    std::string gateway;   // IPv4 address; empty: the default gateway
    double wait = 2.0;     // seconds to wait for an answer, retries included
};

// Opens the exchange and checks that the gateway speaks the method (PCP
// ANNOUNCE, NAT-PMP public address request). Null when it does not, with the
// reason in `why` ("PCP at 192.168.1.1: no answer within 2 s").
std::unique_ptr<Gateway> open_gateway(Method method, const GatewayOptions& options, std::string* why = nullptr);

// The default gateway as libnatpmp finds it, or empty.
std::string default_gateway();

}  // namespace ovrin::tandrel::upnp
