/*
 * Builds PCP requests as raw bytes and checks the answers against them. Both requests start from
 * header(), which returns a zeroed buffer, so the builders write just the fields that are not
 * zero. parse_answer works from the outside in: size, version and opcode, then the echoed MAP
 * fields, then the options, and last the granted values. The MapRequest that was sent must be kept
 * until its answer is parsed, since the nonce, protocol and internal port are compared with it.
 */
#include "tandrel/upnp/pcp.h"

#include <algorithm>
#include <cstdio>

namespace ovrin::tandrel::upnp::pcp {

namespace {

constexpr size_t HEADER = 24;
// Nonce 12, protocol 1, reserved 3, two ports 4 and external address 16 bytes.
constexpr size_t MAP_DATA = 36;

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    // Most significant byte first: the shifts are 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t get32(std::span<const uint8_t> d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// An IPv4 address in the 16-byte field: ::ffff:a.b.c.d.
void put_mapped(Bytes& b, size_t at, const Ipv4& ip) {
    // Bytes 0 to 9 of the field are not written here, so the buffer must already be zero there.
    b[at + 10] = 0xff;
    b[at + 11] = 0xff;
    std::copy(ip.begin(), ip.end(), b.begin() + static_cast<long>(at) + 12);
}

Bytes header(uint8_t opcode, uint32_t lifetime, const Ipv4& client, size_t data) {
    Bytes b(HEADER + data, 0);
    b[0] = VERSION;
    b[1] = opcode;
    put32(b, 4, lifetime);
    put_mapped(b, 8, client);
    return b;
}

const char* name_of(uint8_t opcode) { return opcode == MAP ? "MAP" : opcode == ANNOUNCE ? "ANNOUNCE" : "?"; }

// Options follow the opcode's data: code, reserved, length, then the data
// padded to four bytes. They must fill the rest of the message exactly.
void check_options(std::span<const uint8_t> d, size_t at) {
    while (at < d.size()) {
        if (d.size() - at < 4) throw BadAnswer("truncated option header");
        const size_t len = get16(d, at + 2);
        // The length field leaves out the padding: a length of 5 takes up 8 bytes, a length of 8
        // stays 8.
        const size_t padded = (len + 3) / 4 * 4;
        // Compared with what is left after the 4-byte option header; the check above keeps that
        // subtraction from wrapping below zero.
        if (padded > d.size() - at - 4) throw BadAnswer("option " + std::to_string(d[at]) + " runs past the end");
        at += 4 + padded;
    }
}

}  // namespace

Bytes announce_request(const Ipv4& client) { return header(ANNOUNCE, 0, client, 0); }

Bytes map_request(const MapRequest& r) {
    Bytes b = header(MAP, r.lifetime, r.client, MAP_DATA);
    std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + HEADER);
    b[HEADER + 12] = r.protocol;
    put16(b, HEADER + 16, r.internal_port);
    put16(b, HEADER + 18, r.external_port);
    put_mapped(b, HEADER + 20, Ipv4{});  // no preferred external address
    return b;
}

Answer parse_answer(std::span<const uint8_t> d, uint8_t opcode, const MapRequest* map) {
    // Four bytes cover version, opcode and the 16-bit result that the version 0 branch reads; the
    // full header length is checked after that branch.
    if (d.size() < 4) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
    if (d.size() > MAX_MESSAGE) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
    Answer a;
    if (d[0] == 0) {
        // A NAT-PMP gateway refusing our version: its own answer format, which
        // carries nothing else we could use.
        if (d[1] != (0x80 | opcode) || get16(d, 2) != UNSUPP_VERSION)
            throw BadAnswer("version 0 answer that is no version refusal");
        a.result = UNSUPP_VERSION;
        a.older_version = true;
        return a;
    }
    if (d[0] != VERSION) throw BadAnswer("version " + std::to_string(d[0]));
    // PCP messages are made of 4-byte units, so a size such as 62 is refused even though it is
    // long enough for a MAP answer.
    if (d.size() < HEADER || d.size() % 4 != 0) throw BadAnswer("answer of " + std::to_string(d.size()) + " bytes");
    if (d[1] != (0x80 | opcode)) throw BadAnswer(std::string("not an answer to ") + name_of(opcode));
    a.result = d[3];
    a.lifetime = get32(d, 4);
    a.epoch = get32(d, 8);
    // An ANNOUNCE answer has no data of its own, so its options start right behind the header.
    if (opcode != MAP) {
        check_options(d, HEADER);
        return a;
    }
    if (!map) throw BadAnswer("no MAP request to check against");
    if (d.size() < HEADER + MAP_DATA) {
        // A gateway that could not read the request answers with the header
        // alone; every other refusal carries our nonce back.
        if (a.result == UNSUPP_VERSION || a.result == 3 || a.result == 4) return a;
        throw BadAnswer("MAP answer of " + std::to_string(d.size()) + " bytes");
    }
    const auto body = d.subspan(HEADER);
    // The nonce ties the answer to this very request. Protocol and port alone could also match an
    // answer to some other mapping attempt.
    if (!std::equal(map->nonce.begin(), map->nonce.end(), body.begin())) throw BadAnswer("nonce differs");
    if (body[12] != map->protocol) throw BadAnswer("protocol " + std::to_string(body[12]));
    if (get16(body, 16) != map->internal_port)
        throw BadAnswer("internal port " + std::to_string(get16(body, 16)));
    check_options(d, HEADER + MAP_DATA);
    // A full-length refusal returns only after nonce, protocol, port and options have matched, so
    // it too is known to concern this request. Its external port and address stay unset.
    if (a.result != SUCCESS) return a;
    a.external_port = get16(body, 18);
    const auto ip = body.subspan(20, 16);
    // Worked out here but enforced further down, since a deletion's answer is accepted whatever
    // address it carries.
    const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t c) { return c == 0; }) &&
                        ip[10] == 0xff && ip[11] == 0xff;
    // A deletion asked for lifetime 0 and must get 0 back. It returns before the grant checks,
    // which would refuse that same 0.
    if (map->lifetime == 0) {
        if (a.lifetime != 0) throw BadAnswer("deletion answered with a lifetime of " + std::to_string(a.lifetime));
        return a;
    }
    if (a.lifetime == 0) throw BadAnswer("mapping granted with no lifetime");
    if (a.external_port == 0) throw BadAnswer("mapping granted on external port 0");
    if (!mapped) throw BadAnswer("external address is not IPv4");
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    // An all-zero address means the gateway named none, and external_ip stays empty as the sign of
    // that.
    if (std::string(text) != "0.0.0.0") a.external_ip = text;
    return a;
}

std::string result_text(uint8_t code) {
    static const char* const names[] = {
        "SUCCESS",         "UNSUPP_VERSION",         "NOT_AUTHORIZED",  "MALFORMED_REQUEST",
        "UNSUPP_OPCODE",   "UNSUPP_OPTION",          "MALFORMED_OPTION", "NETWORK_FAILURE",
        "NO_RESOURCES",    "UNSUPP_PROTOCOL",        "USER_EX_QUOTA",   "CANNOT_PROVIDE_EXTERNAL",
        "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS",
    };
    // Codes past the table are still shown by number: 20 gives "result (20)".
    const std::string n = code < std::size(names) ? names[code] : "result";
    return n + " (" + std::to_string(code) + ")";
}

}  // namespace ovrin::tandrel::upnp::pcp
