/*
 * Checks how get_backend picks an implementation from the settings and what a plain
 * WireGuardBackend does by itself. Settings come from inline JSON, FakeTools decides which
 * programs can be found and ScopedPlatform which system is reported, so the automatic choice does
 * not depend on the machine that runs the test.
 */
#include "tandrel/wireguard/base.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "tandrel/wireguard/native.h"
#include "tools.h"

using namespace ovrin::tandrel;
using namespace ovrin::tandrel::wireguard;
using ovrin::testing::FakeTools;
namespace base = ovrin::base;

TEST(BackendSelection, ByTheWireguardBackendSetting) {
    // The setting is written "Native" while name() answers "native", so this also pins that the
    // case of the setting does not matter.
    config::Settings native(config::ojson{{"wireguard", {{"backend", "Native"}, {"interface", "wg7"}}}});
    auto b = get_backend(native);
    EXPECT_EQ(b->name(), "native");
    EXPECT_EQ(b->interface(), "wg7");
    EXPECT_TRUE(b->server_conf().has_value());
    EXPECT_NE(get_backend(native).get(), b.get()) << "a new object per call";

    config::Settings pivpn(config::ojson{{"wireguard", {{"backend", "PiVPN"}, {"interface", "wg3"}}}});
    auto p = get_backend(pivpn);
    EXPECT_EQ(p->name(), "pivpn");
    EXPECT_EQ(p->interface(), "wg3");
    EXPECT_FALSE(p->server_conf()) << "the relay tunnel leaves a PiVPN server alone";

    config::Settings unknown(config::ojson{{"wireguard", {{"backend", "wireguard"}}}});
    try {
        get_backend(unknown);
        ADD_FAILURE() << "an unknown kind was accepted";
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(), "Backend WireGuard desconocido: wireguard");
    }
}

TEST(BackendSelection, AutoPicksPiVPNWhenItIsOnThePath) {
    config::Settings automatic(config::ojson{{"wireguard", {{"backend", "auto"}}}});
    {
        // The fake tools last until the end of this block. The platform override starts after the
        // first check, so the same pivpn is offered twice and the changed answer is due to the
        // platform alone.
        FakeTools tools({"pivpn"});
        EXPECT_EQ(get_backend(automatic)->name(), "pivpn");
        base::ScopedPlatform windows("Windows");
        EXPECT_EQ(get_backend(automatic)->name(), "native") << "never PiVPN on Windows";
    }
    FakeTools none({"wg"});
    EXPECT_EQ(get_backend(automatic)->name(), "native");
}

TEST(BackendBase, DefaultsServeOnAndNothingElseIsImplemented) {
    WireGuardBackend base;
    EXPECT_EQ(base.name(), "base");
    // The base class reports a pair for a client it has never heard of, so code that drops clients
    // without a pair keeps them on a backend that lacks this check.
    EXPECT_TRUE(base.conf_hace_pareja("no-such-client"));
    EXPECT_EQ(base.asegurar_rutas(), 0);
    EXPECT_FALSE(base.server_conf());
    EXPECT_THROW(base.add_client("x"), std::logic_error);
    EXPECT_THROW(base.remove_client("x"), std::logic_error);
    EXPECT_THROW(base.list_clients(), std::logic_error);
    EXPECT_THROW(base.connected_clients(), std::logic_error);
    EXPECT_THROW(base.is_running(), std::logic_error);
    base.set_client_endpoint_override("relay:1");
    base.set_client_mtu_override(1340);
    EXPECT_EQ(base.client_endpoint_override(), "relay:1");
    EXPECT_EQ(base.client_mtu_override(), 1340);
}

TEST(BackendBase, ClientRecordAsJson) {
    ClientRecord r{"phone", "pk=", "10.8.0.2", "2026-01-01", std::nullopt, std::nullopt};
    EXPECT_EQ(r.to_json().dump(),
              R"({"name":"phone","public_key":"pk=","address":"10.8.0.2","created":"2026-01-01","expires":null,)"
              R"("conf_path":null,"extra":{}})");
}
