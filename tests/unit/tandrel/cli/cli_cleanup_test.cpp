/*
 * Checks how a machine is retired and how the package is removed: clients and credential files
 * deleted, router ports released, systemd units turned off. Machine fills a temp folder with
 * leftovers and builds Settings whose data, port file, WireGuard config and system root lie in
 * temp folders, while StubTools records the systemctl calls. The local clean-up keeps device_id,
 * whereas desinstalar also takes the data folder and a server config that the program made itself.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"
#include "base/platform.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"
#include "tandrel/cli/cli.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/system/servidor_linux.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::cli {
namespace {

using testing::StubTools;
using withdrawal::_limpiar_local;
using withdrawal::_soltar_puertos_router;
using withdrawal::retirar_equipo;
using testing::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

// Clients held in memory; one of them refuses to go.
class FakeBackend : public wireguard::WireGuardBackend {
public:
    // The client that cannot be removed sits in the middle, which shows that the clean-up carries
    // on after a failure: phone and laptop go, stuck stays, and the count is 2.
    std::vector<std::string> clients{"phone", "stuck", "laptop"};
    std::vector<std::string> list_clients() const override { return clients; }
    bool remove_client(const std::string& name) override {
        if (name == "stuck") throw std::runtime_error("wg set failed");
        // A name that is not in the list erases nothing and still returns true.
        clients.erase(std::remove(clients.begin(), clients.end(), name), clients.end());
        return true;
    }
};

// These must be gone after a clean-up. The device_id file is written separately because it has to
// survive the local one.
const char* LEFTOVERS[] = {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "estado.json"};

// A linked machine under a temp folder whose router never answers (loopback).
struct Machine {
    Machine() : settings(make(tmp, tools)) {
        for (const char* f : LEFTOVERS) tmp.write(std::string("ovrin/") + f, "x");
        tmp.write("ovrin/device_id", "keep-me");
    }
    // Static because it runs while Machine is still under construction, so it may use just the two
    // arguments.
    static Settings make(const TempDir& tmp, const StubTools& tools) {
        // The folder name matters: desinstalar deletes a data folder called ovrin, but leaves one
        // with another name in place.
        return Settings(ojson{{"data_dir", (tmp / "ovrin").string()},
                              {"upnp_conf", (tmp / "ovrin" / "UPNP_conf.yaml").string()},
                              {"upnp", {{"root_url", "http://127.0.0.1:9/rootDesc.xml"}}},
                              {"network", {{"probe_host", "127.0.0.1"}}},
                              {"wireguard",
                               {{"backend", "native"}, {"interface", "wgc0"},
                                {"server_conf", (tmp / "wg" / "wgc0.conf").string()}}},
                              {"system", {{"root", tools.root().string()}}}});
    }
    StubTools tools;
    TempDir tmp;
    // Must stay declared after tools and tmp. Members are initialised in declaration order, and
    // make() reads the paths of both.
    Settings settings;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST(CliCleanup, LocalCleanUpRemovesClientsAndCredentials) {
    Machine m;
    EXPECT_EQ(_limpiar_local(m.settings, m.backend), 2);
    EXPECT_EQ(m.backend->clients, Argv{"stuck"});
    for (const char* f : LEFTOVERS) EXPECT_FALSE(fs::exists(m.tmp / "ovrin" / f)) << f;
    EXPECT_TRUE(fs::exists(m.tmp / "ovrin" / "device_id"));
}

TEST(CliCleanup, RouterRelease) {
    Machine m;
    EXPECT_TRUE(_soltar_puertos_router(m.settings).empty()) << "no port file: nothing to release";
    m.tmp.write("ovrin/UPNP_conf.yaml", "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n");
    EXPECT_TRUE(_soltar_puertos_router(m.settings).empty()) << "no router: nothing released, nothing to say";
    // The unclosed bracket makes the port file invalid YAML. The error has to come back as one
    // warning line instead of being thrown, so that retiring can go on.
    m.tmp.write("ovrin/UPNP_conf.yaml", "Name: [unclosed");
    auto lines = _soltar_puertos_router(m.settings);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix; the detail after it is left open.
    EXPECT_EQ(lines[0].rfind("WARNING: could not release the router port: ", 0), 0u) << lines[0];
}

TEST(CliCleanup, RetiringTurnsTheUnitsOff) {
    Machine m;
    // Starts out active, so the later check that it is inactive shows the disable --now taking
    // effect.
    m.tools.set_unit("ovrin-notify.service", true, true);
    base::LogCapture log;
    retirar_equipo(m.settings, m.backend, false);
    EXPECT_TRUE(log.contains("Machine retired: credentials and 2 client(s) deleted. To use it again: sudo ovrin "
                             "setup -e you@example.com"));
    EXPECT_FALSE(fs::exists(m.tmp / "ovrin" / "agent.yaml"));
    EXPECT_EQ(m.tools.calls("systemctl"),
              (std::vector<Argv>{{"systemctl", "disable", "--now", "ovrin-upnp", "ovrin-notify"}}));
    EXPECT_FALSE(m.tools.active("ovrin-notify.service"));

    Machine n;  // without systemd there is nothing to turn off
    n.tools.set_systemd(false);
    retirar_equipo(n.settings, n.backend, false);
    EXPECT_TRUE(n.tools.calls("systemctl").empty());
}

TEST(CliCleanup, PackageRemovalLeavesNothing) {
    Machine m;
    base::ScopedPlatform linux("Linux");
    // A server config written by the program itself, which removal may delete, unlike the
    // hand-written one in the next test. The assertion is fatal because the rest relies on that
    // config.
    ASSERT_EQ(servidor_linux::crear_servidor_si_falta(m.settings, 51820).size(), 1u);
    m.tmp.write("wg/wgc0.conf.lock", "");
    std::ostringstream out, err;
    // Left empty, as package removal asks no question and reads no answer.
    std::istringstream in;
    Context ctx{&out, &err, &in};
    // Here agent.yaml holds just "x", with no email or token, and the output says nothing about an
    // account. The next test's file has both and gets the line saying that the machine stays
    // listed.
    EXPECT_EQ(desinstalar(m.settings, ctx), OK);
    EXPECT_EQ(out.str(), "Ovrin WireGuard server deleted.\n"
                         "Ovrin Server uninstalled: nothing is left on this machine.\n");
    EXPECT_FALSE(fs::exists(m.tmp / "wg" / "wgc0.conf"));
    EXPECT_FALSE(fs::exists(m.tmp / "wg" / "wgc0.conf.lock"));
    EXPECT_FALSE(fs::exists(m.tmp / "ovrin"));
    EXPECT_EQ(m.tools.calls("systemctl"),
              (std::vector<Argv>{{"systemctl", "disable", "--now", "ovrin-upnp", "ovrin-notify"}}));
}

TEST(CliCleanup, PackageRemovalKeepsAHandMadeServerAndAnOddDataFolder) {
    StubTools tools;
    TempDir tmp;
    tmp.write("data/agent.yaml", "device_token: t\nemail: a@b.c\n");
    // A bare section not written by the program counts as hand-made, so the config is kept while
    // its lock file goes.
    tmp.write("wg/wgc0.conf", "[Interface]\n");
    tmp.write("wg/wgc0.conf.lock", "");
    Settings s(ojson{{"data_dir", (tmp / "data").string()},
                     {"wireguard", {{"backend", "native"}, {"server_conf", (tmp / "wg" / "wgc0.conf").string()}}},
                     {"system", {{"root", tools.root().string()}}}});
    std::ostringstream out, err;
    std::istringstream in;
    Context ctx{&out, &err, &in};
    EXPECT_EQ(desinstalar(s, ctx), OK);
    EXPECT_EQ(out.str(), "This machine stays listed at Ovrin: move the server to another machine from there.\n"
                         "Ovrin Server uninstalled: nothing is left on this machine.\n");
    EXPECT_TRUE(fs::exists(tmp / "wg" / "wgc0.conf"));
    EXPECT_FALSE(fs::exists(tmp / "wg" / "wgc0.conf.lock")) << "the lock is ours even beside a hand-made server";
    EXPECT_TRUE(fs::exists(tmp / "data")) << "not named ovrin: left in place";
    // The credentials are deleted even though the folder around them stays.
    EXPECT_FALSE(fs::exists(tmp / "data" / "agent.yaml"));
}

}  // namespace
}  // namespace ovrin::tandrel::cli
