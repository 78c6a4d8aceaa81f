/*
 * Checks how the program sorts addresses into private and public and decides where the public
 * address sits: on this host, on the router, or beyond a router whose own address is private. The
 * range check and classify are fed from tables. The later tests start Python servers for the echo
 * services and the UPnP router and hand their URLs over in settings, mostly built by
 * echo_settings. The diagnose test at the end runs the whole path, from the router's WAN address
 * and the echoed address to the verdict.
 */
#include "tandrel/system/netutil.h"
#include "tandrel/websocket/check_router_public_ip.h"

#include "servers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovrin::tandrel {
namespace {

using testing::PyServer;
using websocket::is_private_or_cgn;
using ojson = config::ojson;

TEST(PrivateOrCgn, ExactlyTheListedRanges) {
    struct Case {
        const char* ip;
        bool reserved;
    } cases[] = {
        {"0.1.2.3", true},        {"10.0.0.1", true},        {"127.0.0.1", true},     {"169.254.9.9", true},
        {"172.16.0.1", true},     {"172.31.255.255", true},  {"172.32.0.1", false},   {"192.0.0.7", true},
        {"192.0.0.8", false},     {"192.0.0.170", true},     {"192.0.0.171", true},   {"192.0.0.172", false},
        {"192.0.2.5", true},      {"192.168.1.1", true},     {"198.18.0.1", true},    {"198.19.255.1", true},
        {"198.20.0.1", false},    {"198.51.100.7", true},    {"203.0.113.9", true},   {"240.0.0.1", true},
        {"255.255.255.255", true}, {"100.64.0.2", true},     {"100.127.255.254", true}, {"100.128.0.1", false},
        {"100.63.255.255", false}, {"11.0.0.2", false},      {"8.8.8.8", false},      {"224.0.0.1", false},
        {"fd00::1", false},       {"::1", false},            {"2001:db8::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_or_cgn(c.ip), c.reserved) << c.ip;
    // Text that is no address throws instead of returning false, since false would read as
    // "public". The last string differs from a valid address only by its trailing space, so input
    // is not trimmed.
    for (const char* bad : {"", "1.2.3", "example.org", "1.2.3.4 "}) EXPECT_THROW(is_private_or_cgn(bad), std::invalid_argument) << bad;
}

TEST(Classify, VerdictsAndNotesInOrder) {
    using websocket::classify;
    struct Case {
        std::optional<std::string> wan, external;
        bool on_host;
        const char* classification;
        size_t notes;
    } cases[] = {
        {"100.64.1.2", "100.64.1.2", true, "public_ip_on_host", 1},
        {std::nullopt, std::nullopt, true, "public_ip_on_host", 1},
        {"100.64.1.2", "81.2.3.4", false, "router_wan_private_or_cgnat", 1},
        {"192.168.1.1", "81.2.3.4", false, "router_wan_private_or_cgnat", 1},
        {"81.2.3.4", "81.2.3.4", false, "public_ip_on_router", 1},
        {"81.2.3.4", std::nullopt, false, "wan_public_but_diff_from_external", 1},
        {"81.2.3.4", "81.2.3.5", false, "wan_public_but_diff_from_external", 1},
        {"81.2.3.4", "2001:db8::4", false, "wan_public_but_diff_from_external", 1},
        {"2001:db8::1", "2001:db8::1", false, "public_ip_on_router", 1},
        {std::nullopt, "81.2.3.4", false, "no_upnp_could_not_read_wan", 2},
        {std::nullopt, std::nullopt, false, "no_upnp_could_not_read_wan", 2},
    };
    for (const auto& c : cases) {
        auto d = classify(c.wan, c.external, c.on_host);
        EXPECT_EQ(d.classification, c.classification) << c.wan.value_or("-") << " " << c.external.value_or("-");
        EXPECT_EQ(d.notes.size(), c.notes);
    }
    // The second note appears when the WAN address is unknown, and its text depends on whether an
    // echo service gave an address.
    auto seen = classify(std::nullopt, "81.2.3.4", false).to_json();
    EXPECT_EQ(seen["notes"][1], "Observed external IP: 81.2.3.4. Without UPnP it cannot be confirmed whether it is on "
                                "the router or in the ISP network.");
    auto none = classify(std::nullopt, std::nullopt, false).to_json();
    EXPECT_EQ(none["notes"][1], "The external IP could not be obtained from a public service either.");
    // The expected order is not alphabetical, so this also holds to_json to a fixed key order.
    std::vector<std::string> keys;
    for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"upnp_wan_ip", "external_ip", "classification", "host_public_ip", "notes"}));
    // An unknown address is written as null; its key stays in the object.
    EXPECT_TRUE(none["upnp_wan_ip"].is_null());
}

// The bases are JSON values rather than strings so that a list can hold a null entry. With an
// empty extra_root the "upnp" section is left out altogether.
config::Settings echo_settings(std::vector<ojson> bases, std::string extra_root = {}) {
    ojson s{{"network", {{"probe_host", "127.0.0.1"}, {"ip_echo_services", bases}}}};
    if (!extra_root.empty()) s["upnp"] = {{"root_url", extra_root}};
    return config::Settings(s);
}

// A base URL on a port where nothing listens: the service is unreachable, as opposed to giving a
// bad answer.
std::string dead() { return "http://127.0.0.1:" + std::to_string(testing::closed_port()); }

TEST(EchoServices, ExternalAddressNeedsAValidAnswerInOrder) {
    // The body is a valid address, so only the 500 status can rule this server out.
    PyServer failing("echo_ip.py", {"--status", "500", "--answer", "81.0.0.1"});
    PyServer garbage("echo_ip.py", {"--answer", "<html>busy</html>"});
    PyServer good("echo_ip.py", {"--answer", "81.0.0.3"});
    PyServer other("echo_ip.py", {"--answer", "81.0.0.4"});
    struct Case {
        std::vector<ojson> bases;
        std::optional<std::string> expected;
    } cases[] = {
        {{failing.url(), garbage.url(), good.url()}, "81.0.0.3"},
        {{other.url(), good.url(), good.url()}, "81.0.0.4"},
        {{dead(), nullptr, other.url()}, "81.0.0.4"},
        {{failing.url(), garbage.url(), dead()}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(websocket::get_external_ip(echo_settings(c.bases), 2), c.expected) << ojson(c.bases).dump();
}

TEST(EchoServices, PublicAddressReadsJsonFromTheFirstService) {
    PyServer a("echo_ip.py", {"--answer", "81.0.0.1"});
    PyServer garbage("echo_ip.py", {"--answer", "not an address"});
    // Position matters to get_public_ip: the first service must answer in JSON, the later ones in
    // plain text. Unlike get_external_ip, it does not pass over text that is no address.
    EXPECT_EQ(netutil::get_public_ip(echo_settings({a.url(), garbage.url(), garbage.url()})), "81.0.0.1");
    // Plain-text services are taken as they are, without checking the text.
    EXPECT_EQ(netutil::get_public_ip(echo_settings({dead(), garbage.url(), a.url()})), "not an address");
    PyServer plain("echo_ip.py", {"--answer", "81.0.0.9", "--plain"});
    EXPECT_EQ(netutil::get_public_ip(echo_settings({plain.url(), dead(), dead()}), 1), std::nullopt)
        << "service A's answer must be JSON with ip";
}

TEST(LocalAddresses, FollowTheProbeRoute) {
    auto s = echo_settings({});
    EXPECT_EQ(netutil::get_local_ip(s), "127.0.0.1");
    EXPECT_TRUE(netutil::local_addresses(s).count("127.0.0.1"));
    EXPECT_TRUE(websocket::host_public_ip(s, "127.0.0.1"));
    EXPECT_FALSE(websocket::host_public_ip(s, std::nullopt));
    EXPECT_FALSE(websocket::host_public_ip(s, "203.0.113.77"));
}

TEST(Connectivity, ConnectsToTheProbe) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back
    // below. Nothing calls accept: the kernel completes the handshake for a listening socket by
    // itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(l, 4);
    // getsockname reads the buffer size from len before writing to it, so it must be set first.
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    auto with_port = [](int port) {
        return config::Settings(ojson{{"network", {{"probe_host", "127.0.0.1"}, {"probe_port", port}}}});
    };
    EXPECT_TRUE(netutil::there_is_connection(with_port(ntohs(a.sin_port)), 1));
    ::close(l);
    EXPECT_FALSE(netutil::there_is_connection(with_port(testing::closed_port()), 1));
}

TEST(Diagnose, AgainstAScriptedRouterAndEcho) {
    struct Case {
        const char* wan;
        std::optional<std::string> echo;  // absent: echo services unreachable
        const char* classification;
    } cases[] = {
        {"100.64.1.2", "81.2.3.4", "router_wan_private_or_cgnat"},
        {"192.168.1.1", "81.2.3.4", "router_wan_private_or_cgnat"},
        {"81.2.3.4", "81.2.3.4", "public_ip_on_router"},
        {"81.2.3.4", std::nullopt, "wan_public_but_diff_from_external"},
        {"81.2.3.4", "127.0.0.1", "public_ip_on_host"},
    };
    for (const auto& c : cases) {
        PyServer igd("fake_igd.py", {"--wan", c.wan});
        // Declared outside the if so that the server is still running when diagnose asks it.
        std::unique_ptr<PyServer> echo;
        std::string echo_url = dead();
        if (c.echo) {
            echo = std::make_unique<PyServer>("echo_ip.py", std::vector<std::string>{"--answer", *c.echo});
            echo_url = echo->url();
        }
        // The same URL fills all three places, so the answer does not depend on which service is
        // asked.
        auto d = websocket::diagnose(echo_settings({echo_url, echo_url, echo_url}, igd.url("/rootDesc.xml")));
        EXPECT_EQ(d.classification, c.classification) << c.wan;
        EXPECT_EQ(d.upnp_wan_ip, c.wan);
        EXPECT_EQ(d.external_ip, c.echo);
        EXPECT_EQ(d.host_public_ip, std::string(c.classification) == "public_ip_on_host");
    }
}

}  // namespace
}  // namespace ovrin::tandrel
