// Steps of the relay-host integration test, run inside the server namespace by
// tests/integration/relay_host.sh (skipped otherwise). They drive the real
// coordinator: real diagnosis, real tunnel tools, the development backend.
#include "shell/auth/relay_api.h"
#include "base/files.h"
#include "tandrel/relay/relay_mode.h"
#include "tandrel/wireguard/base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace ovrin;
using tandrel::relay_mode::RelayCoordinator;
using ojson = nlohmann::ordered_json;

namespace {

bool step_is(const char* step) {
    const char* s = std::getenv("OVRIN_RELAY_STEP");
    return s && std::string(s) == step;
}

std::shared_ptr<auth::AuthClient> signed_in() {
    auth::ApiConfig cfg;
    cfg.base_url = std::getenv("OVRIN_DEVBACKEND_URL");
    cfg.ca_file = std::getenv("OVRIN_DEVBACKEND_CA");
    auto client = std::make_shared<auth::AuthClient>(cfg);
    client->login(std::getenv("OVRIN_EMAIL"), std::getenv("OVRIN_PASSWORD"));
    return client;
}

}  // namespace

// A machine behind CGNAT asks for a relay by itself: the relay checker sees the
// network blocked twice in a row (checks every second instead of five minutes).
TEST(RelayHostDrive, RequestsRelayAfterTwoBlockedChecks) {
    if (!step_is("request")) GTEST_SKIP() << "a step of the relay-host integration test";
    auto settings = tandrel::config::Settings::load();
    auto backend = tandrel::wireguard::get_backend(settings);
    auto api = std::make_shared<auth::AccountRelayApi>(signed_in(), settings.device_id(), 51820);
    auto coord = std::make_shared<RelayCoordinator>(settings, backend, api);
    ASSERT_EQ(coord->adopt(), "direct");

    tandrel::relay_mode::RelayService checker(coord, 1.0);
    checker.start();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (coord->mode() != "relay" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    checker.stop(60);
    ASSERT_EQ(coord->mode(), "relay") << coord->last_error().value_or("");
    ASSERT_TRUE(coord->last_diagnose().has_value());
    EXPECT_TRUE(tandrel::relay_mode::needs_relay(*coord->last_diagnose())) << coord->last_diagnose()->dump();
    ojson st = coord->status();
    EXPECT_EQ(st["up"], true);
    EXPECT_FALSE(st["client_endpoint"].is_null());
    std::printf("client_endpoint=%s\n", st["client_endpoint"].get<std::string>().c_str());
}

// The backend's relay order "disable" brings the machine back to direct service.
TEST(RelayHostDrive, DisableOrderReturnsToDirect) {
    if (!step_is("disable")) GTEST_SKIP() << "a step of the relay-host integration test";
    auto settings = tandrel::config::Settings::load();
    RelayCoordinator coord(settings, tandrel::wireguard::get_backend(settings));
    ASSERT_EQ(coord.adopt(), "relay") << "the tunnel file on disk means relay mode";
    auto lines = coord.handle_order({{"action", "disable"}});
    EXPECT_EQ(lines, (std::vector<std::string>{"Relay tunnel stopped.", "Server MTU restored.",
                                               "Clients connect directly to your connection again."}));
    EXPECT_EQ(coord.mode(), "direct");
}
