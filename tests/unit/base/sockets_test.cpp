/*
 * Checks name lookup and the IPv4 socket helpers with numeric hosts and the loopback address, so
 * that no name server is needed.
 */
#include "base/sockets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/name_lookup.h"

using namespace ovrin::base;

namespace {
constexpr std::uint32_t LOOPBACK = 0x7F000001;
}

TEST(NameLookup, NumericHostsNeedNoResolverAndKeepTheirFamily) {
    const NameLookup v4 = look_up_name("127.0.0.1", "443", Family::any);
    ASSERT_EQ(v4.status, 0) << v4.error;
    ASSERT_EQ(v4.addresses.size(), 1u);
    EXPECT_EQ(ipv4_of(v4.addresses.front()), LOOPBACK);

    const NameLookup v6 = look_up_name("::1", "", Family::any);
    ASSERT_EQ(v6.status, 0) << v6.error;
    ASSERT_FALSE(v6.addresses.empty());
    EXPECT_EQ(ipv4_of(v6.addresses.front()), std::nullopt);

    // An IPv6 literal has no IPv4 answer.
    const NameLookup none = look_up_name("::1", "", Family::ipv4);
    // A failed lookup shows it three ways at once: a status other than 0, an error text and no
    // addresses.
    EXPECT_NE(none.status, 0);
    EXPECT_FALSE(none.error.empty());
    EXPECT_TRUE(none.addresses.empty());
}

TEST(Sockets, LoopbackRoutesFromItselfAndAClosedPortRefuses) {
    EXPECT_EQ(route_source(LOOPBACK, 9), LOOPBACK);
    const auto mine = interface_addresses();
    EXPECT_NE(std::find(mine.begin(), mine.end(), LOOPBACK), mine.end());
    // Port 1 on loopback: nothing listens there on a test machine.
    EXPECT_FALSE(tcp_connects(LOOPBACK, 1, 5.0));
}
