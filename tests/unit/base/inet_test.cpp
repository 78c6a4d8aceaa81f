/*
 * Checks the address readers against tables of accepted and refused literals. IPv4 text is also
 * taken through its number and back.
 */
#include "base/inet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ovrin::base::ipv4_text;
using ovrin::base::is_ip_text;
using ovrin::base::is_ipv6_text;
using ovrin::base::parse_ipv4;

TEST(Inet, Ipv4TextIsReadInHostOrderAndWrittenBack) {
    struct Case {
        std::string text;
        std::optional<uint32_t> expected;
    } cases[] = {
        {"192.168.1.10", 0xC0A8010Au}, {"10.0.0.1", 0x0A000001u}, {"0.0.0.0", 0u}, {"255.255.255.255", 0xFFFFFFFFu},
        {"256.1.1.1", {}},             {"1.2.3", {}},             {"1.2.3.4.5", {}}, {" 1.2.3.4", {}},
        {"1.2.3.4 ", {}},              {"", {}},                  {"fd00::1", {}},   {"router.lan", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4(c.text), c.expected) << c.text;
        if (c.expected) {
            EXPECT_EQ(ipv4_text(*c.expected), c.text);
        }
    }
}

TEST(Inet, LiteralsOfEitherFamilyAreTold) {
    struct Case {
        std::string text;
        // An IPv6 literal sets both flags and an IPv4 one only `any`; brackets around an address
        // make it neither.
        bool v6, any;
    } cases[] = {
        {"fd00::1", true, true},    {"::1", true, true},          {"::ffff:1.2.3.4", true, true},
        {"1.2.3.4", false, true},   {"fd00::1::2", false, false}, {"[::1]", false, false},
        {"example.com", false, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ipv6_text(c.text), c.v6) << c.text;
        EXPECT_EQ(is_ip_text(c.text), c.any) << c.text;
    }
}
