// PCP and NAT-PMP answers are outside input: each case takes a good answer to
// our request, spoils one field, and checks that the datagram is thrown away
// (or read as the refusal it is).
#include "tandrel/upnp/natpmp.h"
#include "tandrel/upnp/pcp.h"

#include <gtest/gtest.h>

#include <functional>

namespace ovrin::tandrel::upnp {
namespace {

using Bytes = std::vector<uint8_t>;

// Every field is fixed, the nonce included, so that an answer can be built from the request and a
// single byte of it spoiled.
pcp::MapRequest vpn_request() {
    pcp::MapRequest r;
    r.protocol = 17;
    r.internal_port = 51820;
    r.external_port = 51820;
    r.lifetime = 130;
    r.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    r.client = {192, 168, 77, 10};
    return r;
}

// The answer a PCP gateway gives to vpn_request(): granted as asked, on 11.0.0.2.
Bytes pcp_answer() {
    // The request serves as the template, because a MAP answer has the same layout: a 24-byte
    // header, then the nonce from byte 24, the protocol at 36, the internal port at 40, the
    // external port at 42 and the external address at 44. Nonce, ports and the lifetime of 130
    // therefore match without being set here.
    Bytes b = pcp::map_request(vpn_request());
    // The high bit of the opcode byte tells an answer from a request; without it the parser sees
    // our own request echoed back.
    b[1] |= 0x80;
    b[3] = 0;                                    // result
    b[8] = 0, b[9] = 0, b[10] = 0x10, b[11] = 0;  // epoch, over the client address
    std::fill(b.begin() + 12, b.begin() + 24, 0);
    // These are the last four of the address's sixteen bytes. The twelve before them, kept from
    // the request, mark it as IPv4; the "IPv6 external address" row breaks that mark at byte 44.
    b[56] = 11, b[57] = 0, b[58] = 0, b[59] = 2;
    return b;
}

// Shared by the PCP and the NAT-PMP tables. With rejected null the parser must return normally,
// and result is the code it must report.
struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    const char* rejected;  // part of the BadAnswer text; null: accepted
    uint8_t result = 0;
};

TEST(PcpAnswer, MapAnswersAreCheckedFieldByField) {
    // Appends an option whose header claims len bytes while data bytes really follow. option(5, 8)
    // is accepted, as 5 is padded to 8; option(12, 8) claims more than is there. Both make 72
    // bytes in all, a multiple of four, so the check on the total length cannot reject them first.
    auto option = [](uint16_t len, size_t data) {
        return [=](Bytes& b) {
            Bytes o{0x80, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
            o.resize(4 + data, 0);
            b.insert(b.end(), o.begin(), o.end());
        };
    };
    // 1104 is a multiple of four, so that row meets the size limit and not the odd-length check.
    // An answer of a bare header is accepted only as "unsupported version" (result 1); with result
    // 2 it is rejected. A refusal must also carry our nonce, or one meant for another request
    // would be taken as ours.
    const Case cases[] = {
        {"as sent", [](Bytes&) {}, nullptr},
        {"with a well-formed option", option(5, 8), nullptr},
        {"option longer than the message", option(12, 8), "runs past the end"},
        {"odd length", [](Bytes& b) { b.push_back(0); }, "bytes"},
        {"over 1100 bytes", [](Bytes& b) { b.resize(1104, 0); }, "bytes"},
        {"too short for a header", [](Bytes& b) { b.resize(3); }, "bytes"},
        {"header only, success", [](Bytes& b) { b.resize(24); }, "MAP answer of 24 bytes"},
        {"header only, not authorized", [](Bytes& b) { b.resize(24), b[3] = 2; }, "MAP answer of 24 bytes"},
        {"header only, unsupported version", [](Bytes& b) { b.resize(24), b[3] = 1; }, nullptr, 1},
        {"version 1", [](Bytes& b) { b[0] = 1; }, "version 1"},
        {"our request echoed back", [](Bytes& b) { b[1] = pcp::MAP; }, "not an answer to MAP"},
        {"answer to ANNOUNCE", [](Bytes& b) { b[1] = 0x80; }, "not an answer to MAP"},
        {"other nonce", [](Bytes& b) { b[30] ^= 1; }, "nonce differs"},
        {"other protocol", [](Bytes& b) { b[36] = 6; }, "protocol 6"},
        {"other internal port", [](Bytes& b) { b[41] ^= 1; }, "internal port"},
        {"granted with no lifetime", [](Bytes& b) { std::fill(b.begin() + 4, b.begin() + 8, 0); }, "no lifetime"},
        {"granted on port 0", [](Bytes& b) { b[42] = b[43] = 0; }, "port 0"},
        {"IPv6 external address", [](Bytes& b) { b[44] = 0x20; }, "not IPv4"},
        {"refused, nonce ours", [](Bytes& b) { b[3] = 2; }, nullptr, 2},
        {"refused, nonce not ours", [](Bytes& b) { b[3] = 2, b[24] ^= 1; }, "nonce differs"},
    };
    const pcp::MapRequest asked = vpn_request();
    for (const auto& c : cases) {
        // Built anew for each row, since spoil changes the bytes in place.
        Bytes b = pcp_answer();
        c.spoil(b);
        if (c.rejected) {
            try {
                pcp::parse_answer(b, pcp::MAP, &asked);
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const pcp::BadAnswer& e) {
                // Comparing the reason as well keeps a row from passing because some other check
                // rejected it.
                EXPECT_NE(std::string(e.what()).find(c.rejected), std::string::npos) << c.what << ": " << e.what();
            }
            continue;
        }
        const pcp::Answer a = pcp::parse_answer(b, pcp::MAP, &asked);
        EXPECT_EQ(a.result, c.result) << c.what;
        if (c.result == pcp::SUCCESS) {
            EXPECT_EQ(a.external_port, 51820) << c.what;
            EXPECT_EQ(a.external_ip, "11.0.0.2") << c.what;
            EXPECT_EQ(a.lifetime, 130u) << c.what;
        }
    }
}

TEST(PcpAnswer, DeletionAndVersionRefusals) {
    pcp::MapRequest del = vpn_request();
    // Asking for lifetime 0 turns the lifetime rule round: the answer granting 130 is now rejected
    // and the one with 0 accepted, while for vpn_request() a zero lifetime is the error.
    del.lifetime = 0;
    Bytes b = pcp_answer();
    EXPECT_THROW(pcp::parse_answer(b, pcp::MAP, &del), pcp::BadAnswer) << "a deletion answered with a lifetime";
    std::fill(b.begin() + 4, b.begin() + 8, 0);
    EXPECT_EQ(pcp::parse_answer(b, pcp::MAP, &del).result, pcp::SUCCESS);

    // A NAT-PMP gateway refuses our version in its own format.
    const pcp::Answer old = pcp::parse_answer(Bytes{0, 0x81, 0, 1, 0, 0, 0, 9}, pcp::MAP, &del);
    EXPECT_TRUE(old.older_version);
    // Version 0 alone does not make a refusal: the same eight bytes with result 0 are rejected,
    // and so is a four-byte datagram.
    EXPECT_THROW(pcp::parse_answer(Bytes{0, 0x81, 0, 0, 0, 0, 0, 9}, pcp::MAP, &del), pcp::BadAnswer);
    EXPECT_THROW(pcp::parse_answer(Bytes{0, 0x80, 0, 1}, pcp::MAP, &del), pcp::BadAnswer);

    // No request is passed for ANNOUNCE, so there is no nonce or port to compare. The request with
    // its answer bit set passes as a success, but opcode 0x81 answers MAP and is rejected.
    Bytes announce = pcp::announce_request({192, 168, 77, 10});
    announce[1] |= 0x80;
    EXPECT_EQ(pcp::parse_answer(announce, pcp::ANNOUNCE).result, pcp::SUCCESS);
    announce[1] = 0x81;
    EXPECT_THROW(pcp::parse_answer(announce, pcp::ANNOUNCE), pcp::BadAnswer);
}

// NAT-PMP: a mapping answer for 51820/UDP, granted for 130 s.
Bytes natpmp_answer() { return {0, 0x81, 0, 0, 0, 0, 0x10, 0, 0xca, 0x6c, 0xca, 0x6c, 0, 0, 0, 130}; }

// 0xca6c is 51820 and stands at bytes 8 and 10, the lifetime in the last four. A grant must be
// exactly 16 bytes long. A refusal may stop after the 8-byte header, but if it does carry a port,
// that port must be ours.
TEST(NatPmpAnswer, MappingAnswersAreCheckedFieldByField) {
    const Case cases[] = {
        {"as sent", [](Bytes&) {}, nullptr},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, "15 bytes"},
        {"one byte long", [](Bytes& b) { b.push_back(0); }, "17 bytes"},
        {"shorter than a header", [](Bytes& b) { b.resize(7); }, "7 bytes"},
        {"version 2", [](Bytes& b) { b[0] = 2; }, "version 2"},
        {"answer to a TCP mapping", [](Bytes& b) { b[1] = 0x82; }, "opcode 2"},
        {"our request echoed back", [](Bytes& b) { b[1] = 1; }, "opcode 1"},
        {"other internal port", [](Bytes& b) { b[9] ^= 1; }, "internal port"},
        {"refused, header only", [](Bytes& b) { b.resize(8), b[3] = 2; }, nullptr, 2},
        {"refused, our port", [](Bytes& b) { b[3] = 4; }, nullptr, 4},
        {"refused, another port", [](Bytes& b) { b[3] = 2, b[9] ^= 1; }, "internal port"},
    };
    for (const auto& c : cases) {
        Bytes b = natpmp_answer();
        c.spoil(b);
        if (c.rejected) {
            try {
                natpmp::parse_answer(b, natpmp::MAP_UDP, 51820);
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const natpmp::BadAnswer& e) {
                EXPECT_NE(std::string(e.what()).find(c.rejected), std::string::npos) << c.what << ": " << e.what();
            }
            continue;
        }
        const natpmp::Answer a = natpmp::parse_answer(b, natpmp::MAP_UDP, 51820);
        EXPECT_EQ(a.result, c.result) << c.what;
        if (c.result == natpmp::SUCCESS) {
            EXPECT_EQ(a.external_port, 51820) << c.what;
            EXPECT_EQ(a.lifetime, 130u) << c.what;
        }
    }
}

TEST(NatPmpAnswer, PublicAddress) {
    // Eight bytes of header and four of address; the case below that is one byte short throws.
    EXPECT_EQ(natpmp::parse_answer(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1, 11, 0, 0, 2}, natpmp::PUBLIC_ADDRESS).public_ip,
              "11.0.0.2");
    EXPECT_EQ(natpmp::parse_answer(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, natpmp::PUBLIC_ADDRESS).public_ip, "")
        << "0.0.0.0 is no address";
    // A refusal needs no address after its header.
    EXPECT_EQ(natpmp::parse_answer(Bytes{0, 0x80, 0, 3, 0, 0, 0, 1}, natpmp::PUBLIC_ADDRESS).result, 3);
    EXPECT_THROW(natpmp::parse_answer(Bytes{0, 0x80, 0, 0, 0, 0, 0, 1, 11, 0, 0}, natpmp::PUBLIC_ADDRESS),
                 natpmp::BadAnswer);
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
