/*
 * Decodes the datagrams a NAT-PMP gateway sends and puts its result codes into words. parse_answer
 * first checks length, version and opcode, then takes one of three ways: a refusal, a public
 * address or a mapping. What does not fit the request throws BadAnswer, so a caller gets an Answer
 * only after the checks for its kind have passed.
 */
#include "tandrel/upnp/natpmp.h"

#include <cstdio>

namespace ovrin::tandrel::upnp::natpmp {

namespace {

uint16_t get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t get32(std::span<const uint8_t> d, size_t at) {
    // The bytes are widened before shifting: a byte of 128 or more shifted by 24 as a plain int
    // would run into the sign bit.
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

}  // namespace

Answer parse_answer(std::span<const uint8_t> d, uint8_t opcode, uint16_t internal_port) {
    // Every answer starts with version, opcode, result code and the gateway's epoch.
    if (d.size() < 8) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
    if (d[0] != 0) throw BadAnswer("version " + std::to_string(d[0]));
    if (d[1] != (0x80 | opcode)) throw BadAnswer("answer to opcode " + std::to_string(d[1] & 0x7f));
    Answer a;
    a.result = get16(d, 2);
    a.epoch = get32(d, 4);
    // Eight common bytes plus a 4-byte address make 12; plus two 2-byte ports and a 4-byte
    // lifetime make 16.
    const size_t size = opcode == PUBLIC_ADDRESS ? 12 : 16;
    if (a.result != SUCCESS) {
        // A refusal may stop after the epoch; when it goes on, it must still be
        // about the port we asked for.
        if (opcode != PUBLIC_ADDRESS && d.size() >= 10 && get16(d, 8) != internal_port)
            throw BadAnswer("internal port " + std::to_string(get16(d, 8)));
        if (d.size() > size) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
        return a;
    }
    if (d.size() != size) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
    if (opcode == PUBLIC_ADDRESS) {
        // Sixteen characters hold the longest dotted address, 15 characters, and its terminator.
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", d[8], d[9], d[10], d[11]);
        if (std::string(text) != "0.0.0.0") a.public_ip = text;
        return a;
    }
    a.internal_port = get16(d, 8);
    a.external_port = get16(d, 10);
    a.lifetime = get32(d, 12);
    if (a.internal_port != internal_port) throw BadAnswer("internal port " + std::to_string(a.internal_port));
    return a;
}

std::string result_text(uint16_t code) {
    static const char* const names[] = {
        "success", "unsupported version", "not authorized or refused", "network failure", "out of resources",
        "unsupported opcode",
    };
    // A code beyond the table still gets a text: 9 becomes "result (9)".
    const std::string n = code < std::size(names) ? names[code] : "result";
    return n + " (" + std::to_string(code) + ")";
}

}  // namespace ovrin::tandrel::upnp::natpmp
