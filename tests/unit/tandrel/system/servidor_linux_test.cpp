/*
 * Checks how the WireGuard server configuration is created and deleted on Linux, and which systemd
 * unit brings it up. Creation writes the file only where none exists and records its path in a
 * marker in the data folder; deletion acts only when that marker names the configured file. Most
 * of this runs in temporary folders with the platform set to Linux. The last test instead writes
 * to the paths given by two environment variables.
 */
#include "tandrel/system/servidor_linux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "base/platform.h"
#include "lib/testutil.h"

namespace ovrin::tandrel::servidor_linux {
namespace {

using config::ojson;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// The interface and the configuration path are set independently, so a test can make them
// disagree.
Settings settings_for(const fs::path& data_dir, const fs::path& conf, const std::string& backend = "native",
                      const std::string& iface = "wg0") {
    return Settings(ojson{{"data_dir", data_dir.string()},
                          {"wireguard", {{"backend", backend}, {"server_conf", conf.string()}, {"interface", iface}}}});
}

TEST(ServidorLinux, ConfContentLineByLine) {
    // wg-quick puts the interface name in place of %i. Each rule that PostUp appends with -A must
    // reappear in PostDown with -D and the same arguments, since iptables deletes by exact match;
    // a difference would leave rules behind after the tunnel goes down. The "! -d" part keeps
    // traffic between tunnel addresses out of the masquerading.
    EXPECT_EQ(contenido_servidor("KEY=", 51820),
              "[Interface]\n"
              "PrivateKey = KEY=\n"
              "Address = 10.8.0.1/24\n"
              "ListenPort = 51820\n"
              "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A POSTROUTING -s 10.8.0.0/24 "
              "! -d 10.8.0.0/24 -j MASQUERADE; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT\n"
              "PostDown = iptables -t nat -D POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE; "
              "iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n");
}

// The platform stays Linux for as long as the Machine lives. Neither path exists at first, so each
// test decides what is already on the disk.
struct Machine {
    base::ScopedPlatform linux{"Linux"};
    TempDir tmp;
    fs::path data = tmp / "etc" / "ovrin";
    fs::path conf = tmp / "etc" / "wireguard" / "wg0.conf";
};

TEST(ServidorLinux, CreatesTheServerOnceWithItsMarker) {
    Machine m;
    Settings s = settings_for(m.data, m.conf);
    auto lines = crear_servidor_si_falta(s, 51820);
    EXPECT_EQ(lines, std::vector<std::string>{"WireGuard server created in " + m.conf.string() +
                                              " (network 10.8.0.0/24, port 51820/udp)."});
    ASSERT_TRUE(fs::exists(m.conf));
    // The file holds the private key, so only its owner may read or write it.
    EXPECT_EQ(testing::file_mode(m.conf), 0600u);
    std::string text = read_file(m.conf);
    // "PrivateKey = " is 13 characters long, and a 32-byte key takes 44 characters in base64, the
    // last one a "=". The key differs on each run, so the expected text is rebuilt around the one
    // found.
    std::string key = text.substr(text.find("PrivateKey = ") + 13, 44);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(text, contenido_servidor(key, 51820));
    EXPECT_EQ(read_file(m.data / NOTA_CREADO), m.conf.string());

    // a second setup finds it and touches nothing
    lines = crear_servidor_si_falta(s, 40000);
    // The second call asks for port 40000, yet the file keeps 51820: an existing configuration
    // wins over the argument.
    EXPECT_EQ(lines,
              std::vector<std::string>{"WireGuard server: using the existing one in " + m.conf.string() + "."});
    EXPECT_EQ(read_file(m.conf), text);
}

TEST(ServidorLinux, AHandMadeServerIsKeptByteForByte) {
    Machine m;
    m.tmp.write("etc/wireguard/wg0.conf", "[Interface]\n# tuned by hand\n");
    auto lines = crear_servidor_si_falta(settings_for(m.data, m.conf), 51820);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(read_file(m.conf), "[Interface]\n# tuned by hand\n");
    // No marker is left for a file that was already there, and that absence is what makes the
    // deletion below refuse.
    EXPECT_FALSE(fs::exists(m.data / NOTA_CREADO));
    EXPECT_FALSE(borrar_servidor_si_es_nuestro(settings_for(m.data, m.conf)));
    EXPECT_TRUE(fs::exists(m.conf));
}

TEST(ServidorLinux, PiVpnAndOtherSystemsAreLeftAlone) {
    Machine m;
    EXPECT_TRUE(crear_servidor_si_falta(settings_for(m.data, m.conf, "pivpn"), 51820).empty());
    EXPECT_FALSE(fs::exists(m.conf));
    // This overrides the Linux setting held by m until the end of the test; being declared later,
    // it is undone first.
    base::ScopedPlatform mac("Darwin");
    EXPECT_TRUE(crear_servidor_si_falta(settings_for(m.data, m.conf), 51820).empty());
    EXPECT_FALSE(fs::exists(m.conf));
}

TEST(ServidorLinux, CreationErrors) {
    Machine m;
    // A plain file in the folder's place makes creation fail whoever runs the test, which removing
    // permissions would not do for root.
    m.tmp.write("etc/wireguard", "a file where the folder should be");
    EXPECT_THROW(crear_servidor_si_falta(settings_for(m.data, m.conf), 51820), std::system_error);

    // a marker that cannot be written leaves a server that counts as hand-made
    Machine n;
    n.tmp.write("etc/ovrin", "not a folder");
    ASSERT_EQ(crear_servidor_si_falta(settings_for(n.data, n.conf), 51820).size(), 1u);
    EXPECT_TRUE(fs::exists(n.conf));
    EXPECT_FALSE(borrar_servidor_si_es_nuestro(settings_for(n.data, n.conf)));
    EXPECT_TRUE(fs::exists(n.conf));
}

TEST(ServidorLinux, DeletesOnlyItsOwnServer) {
    Machine m;
    Settings s = settings_for(m.data, m.conf);
    crear_servidor_si_falta(s, 51820);

    // marker naming another path: nothing happens
    m.tmp.write("etc/ovrin/" + std::string(NOTA_CREADO), "/etc/wireguard/other.conf\n");
    // The marker exists but names another file, so its mere presence is not enough to delete.
    EXPECT_FALSE(borrar_servidor_si_es_nuestro(s));
    EXPECT_TRUE(fs::exists(m.conf));

    m.tmp.write("etc/ovrin/" + std::string(NOTA_CREADO), m.conf.string() + "\n");  // trimmed
    EXPECT_TRUE(borrar_servidor_si_es_nuestro(s));
    EXPECT_FALSE(fs::exists(m.conf));
    // The marker alone does not count as a deletion: with the configuration gone, the answer is
    // false.
    EXPECT_FALSE(borrar_servidor_si_es_nuestro(s)) << "already gone";
}

TEST(ServidorLinux, TunnelUnit) {
    base::ScopedPlatform linux("Linux");
    // A unit is expected only for the native backend with the file at
    // /etc/wireguard/<interface>.conf, because wg-quick@wg0 looks its configuration up by name
    // there. The second case shows that the path is normalised before it is compared; the last
    // three each break one condition.
    struct Case {
        const char* conf;
        const char* iface;
        const char* backend;
        std::optional<std::string> unit;
    } cases[] = {
        {"/etc/wireguard/wg0.conf", "wg0", "native", "wg-quick@wg0"},
        {"/etc/wireguard/../wireguard/wg1.conf", "wg1", "native", "wg-quick@wg1"},
        {"/srv/vpn/wg0.conf", "wg0", "native", std::nullopt},
        {"/etc/wireguard/wg0.conf", "wg1", "native", std::nullopt},
        {"/etc/wireguard/wg0.conf", "wg0", "pivpn", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unidad_tunel(settings_for("/tmp/unused", c.conf, c.backend, c.iface)), c.unit) << c.conf;
}

}  // namespace
}  // namespace ovrin::tandrel::servidor_linux

namespace ovrin::tandrel::servidor_linux {
namespace {

// Driven by tests/integration/headless_server.sh, which brings the result up with
// wg-quick inside a namespace; skipped in a plain unit run.
TEST(ServidorLinuxDriver, CreateFromEnvironment) {
    const char* data = std::getenv("OVRIN_IT_DATA");
    const char* conf = std::getenv("OVRIN_IT_CONF");
    if (!data || !conf) GTEST_SKIP() << "run by the headless server integration test";
    Settings s(ojson{{"data_dir", data}, {"wireguard", {{"backend", "native"}, {"server_conf", conf}}}});
    // The platform is not overridden here, so the host's own decides whether a server is created.
    for (const auto& line : crear_servidor_si_falta(s, 51820)) std::cout << line << "\n";
    EXPECT_TRUE(fs::exists(conf));
}

}  // namespace
}  // namespace ovrin::tandrel::servidor_linux
