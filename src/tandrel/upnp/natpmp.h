// NAT-PMP answers: the checks every datagram from the gateway goes through
// before anything in it is believed. Requests are built and sent by libnatpmp;
// its own reader does not look at the datagram's length (a 2-byte datagram
// passes as a successful answer, an 11-byte one as an address with a byte it
// never received) nor at the ports a mapping answer names, so we read the
// answers ourselves.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace ovrin::tandrel::upnp::natpmp {

inline constexpr uint16_t PORT = 5351;
inline constexpr uint8_t PUBLIC_ADDRESS = 0;  // request opcodes; answers add 128
inline constexpr uint8_t MAP_UDP = 1;
inline constexpr uint8_t MAP_TCP = 2;

inline constexpr uint16_t SUCCESS = 0;
inline constexpr uint16_t UNSUPPORTED_VERSION = 1;

struct Answer {
    uint16_t result = SUCCESS;
    uint32_t epoch = 0;
    std::string public_ip;     // PUBLIC_ADDRESS; empty for 0.0.0.0
    uint16_t internal_port = 0;  // MAP_*
    uint16_t external_port = 0;
    uint32_t lifetime = 0;
};

class BadAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks `data` against the request it should answer: `opcode` and, for a
// mapping, the internal port asked for. A refusal is an Answer with its result
// code, not an exception.
Answer parse_answer(std::span<const uint8_t> data, uint8_t opcode, uint16_t internal_port = 0);

// "not authorized or refused (2)" and the like.
std::string result_text(uint16_t code);

}  // namespace ovrin::tandrel::upnp::natpmp
