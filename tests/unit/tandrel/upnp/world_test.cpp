// Checks run by the integration tests inside their network namespaces (router,
// LAN machines, "internet"); skipped unless OVRIN_WORLD_CONFIG names the
// config.yaml of that world. Expectations come from the script in OVRIN_WORLD_*.
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/check_router_public_ip.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ovrin::tandrel {
namespace {

// An unset variable and an empty one both give an empty text; the null from getenv must not reach
// the std::string constructor.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class World : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no check sees settings that were
        // not loaded.
        if (env("OVRIN_WORLD_CONFIG").empty()) GTEST_SKIP() << "runs inside the integration tests' namespaces";
        settings = config::Settings::load(env("OVRIN_WORLD_CONFIG"));
    }
    config::Settings settings;
};

// Splits at commas: "a,b" gives a in the loop and b, the rest after the last comma, below it. An
// empty variable has to return early, or it would give a list with one empty text and not match an
// empty result.
std::vector<std::string> list(const char* name) {
    const std::string v = env(name);
    if (v.empty()) return {};
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t comma; (comma = v.find(',', start)) != std::string::npos; start = comma + 1)
        out.push_back(v.substr(start, comma - start));
    out.push_back(v.substr(start));
    return out;
}

TEST_F(World, Release) {
    auto r = upnp::release_ports(settings, settings.upnp_conf());
    EXPECT_TRUE(r.router);
    EXPECT_EQ(r.released, list("OVRIN_WORLD_RELEASED"));
    EXPECT_EQ(r.kept, list("OVRIN_WORLD_KEPT"));
    EXPECT_TRUE(r.errors.empty()) << r.to_json().dump();
}

TEST_F(World, WanAddress) {
    auto wan = websocket::get_upnp_wan_ip(settings, 1);
    // An empty or unset variable means that no WAN address is expected, which is then checked as
    // nullopt.
    const std::string expected = env("OVRIN_WORLD_WAN");
    if (expected.empty())
        EXPECT_EQ(wan, std::nullopt);
    else
        EXPECT_EQ(wan, expected);
}

TEST_F(World, Diagnose) {
    auto d = websocket::diagnose(settings);
    EXPECT_EQ(d.classification, env("OVRIN_WORLD_CLASS")) << d.to_json().dump();
    EXPECT_EQ(d.external_ip.value_or(""), env("OVRIN_WORLD_EXTERNAL"));
    // The flag must agree with the classification in either direction, whichever one the script
    // expects.
    EXPECT_EQ(d.host_public_ip, d.classification == websocket::PUBLIC_IP_ON_HOST);
    std::cout << "diagnosis: " << d.to_json().dump() << "\n";
}

}  // namespace
}  // namespace ovrin::tandrel
