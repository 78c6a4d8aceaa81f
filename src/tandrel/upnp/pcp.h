// PCP (Port Control Protocol) messages: the MAP and ANNOUNCE requests this
// machine sends to its gateway and the checks every answer goes through before
// anything in it is believed. An answer is outside input: a datagram that is
// not exactly an answer to the request we sent is thrown away, never half-read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin::tandrel::upnp::pcp {

inline constexpr uint16_t PORT = 5351;
inline constexpr uint8_t VERSION = 2;
inline constexpr uint8_t ANNOUNCE = 0;
inline constexpr uint8_t MAP = 1;
inline constexpr size_t MAX_MESSAGE = 1100;

// Result codes we act on.
inline constexpr uint8_t SUCCESS = 0;
inline constexpr uint8_t UNSUPP_VERSION = 1;

using Bytes = std::vector<uint8_t>;
using Nonce = std::array<uint8_t, 12>;
using Ipv4 = std::array<uint8_t, 4>;

struct MapRequest {
    uint8_t protocol = 17;       // IANA number: 17 UDP, 6 TCP
    uint16_t internal_port = 0;
    uint16_t external_port = 0;  // suggested; 0 lets the gateway choose
    uint32_t lifetime = 0;       // seconds; 0 deletes the mapping
    Nonce nonce{};
    Ipv4 client{};               // our address as the gateway sees it
};

struct Answer {
    uint8_t result = SUCCESS;
    bool older_version = false;  // the gateway speaks an older version (NAT-PMP only)
    uint32_t lifetime = 0;
    uint32_t epoch = 0;
    // MAP only:
    uint16_t external_port = 0;
    std::string external_ip;     // dotted IPv4; empty when the gateway gave none
};

// A datagram that is no answer to our request (wrong size, version, opcode,
// nonce, protocol or port, or a malformed option); the text says which.
class BadAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes announce_request(const Ipv4& client);
Bytes map_request(const MapRequest& request);

// Checks `data` against the request it should answer (`map` null for ANNOUNCE)
// and reads it. A refusal is an Answer with its result code, not an exception.
Answer parse_answer(std::span<const uint8_t> data, uint8_t opcode, const MapRequest* map = nullptr);

// "NOT_AUTHORIZED (2)" and the like.
std::string result_text(uint8_t code);

}  // namespace ovrin::tandrel::upnp::pcp
