#include "tandrel/wireguard/address_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ovrin::tandrel::wireguard;

TEST(AddressPool, NetworkOfAnAddress) {
    struct Case {
        const char* address;
        const char* network;
    } cases[] = {
        {"10.8.0.1/24", "10.8.0.0/24"},
        {"192.168.77.5/16", "192.168.0.0/16"},
        {"10.9.1.1/32", "10.9.1.1/32"},
        {"172.16.3.4/0", "0.0.0.0/0"},
        {" 10.8.0.1 / 24 ", "10.8.0.0/24"},
        {"10.8.0.7", "10.8.0.7/32"},
    };
    for (const auto& c : cases) EXPECT_EQ(network_of(c.address), c.network);
    for (const char* bad : {"10.8.0.1/33", "10.8.0/24", "fd00::1/64", "10.8.0.1/", "10.8.0.1/2x"})
        EXPECT_THROW(network_of(bad), std::invalid_argument) << bad;
}
