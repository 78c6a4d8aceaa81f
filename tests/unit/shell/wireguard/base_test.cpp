/*
 * Checks the server managers: how they write and keep the server file and its key, work out the
 * VPN network, refuse changes without administrator rights, and get chosen by system name. Every
 * test runs on the Machine fixture, whose temp folders, limited PATH, scripted runner and
 * pretended platform stand in for the real system, so managers for all three systems can be driven
 * on one machine. ServerConfig and Admin are other names for that fixture and only group the
 * tests. Settings go in through config(), and results are read back from the file at conf() or
 * from the runner's recorded calls.
 */
#include "shell/wireguard/base.h"

#include <functional>

#include "fixture.h"
#include "shell/wireguard/keys.h"
#include "shell/wireguard/macos.h"
#include "shell/wireguard/manager.h"
#include "shell/wireguard/windows.h"

namespace ovrin::wireguard::test {
namespace {

using testing::file_mode;
using testing::read_file;

using ServerConfig = Machine;

// Returns what follows the first line's 13-character prefix, or an empty string if no line has it.
// It expects the exact spelling the managers write, not every form they accept when reading.
std::string private_key_of(const std::string& conf) {
    for (const auto& line : base::split_lines(conf))
        if (base::starts_with(line, "PrivateKey = ")) return line.substr(13);
    return {};
}

TEST_F(ServerConfig, WrittenByteForByteWithThePlatformsLines) {
    // The full path of this iptables ends up in PostUp and PostDown, which is why the expected
    // text is built from the temp folder.
    installed({"iptables"});
    default_route("default via 192.168.1.1 dev wlan0 proto dhcp");
    shell::Config cfg = config("server_address = 10.9.0.1/24\nlisten_port = 51999\n");
    const std::string fw = (tmp / "bin" / "iptables").string();
    const std::string tail =
        "\n"
        "# Los bloques [Peer] los anade el agente Ovrin cuando creas\n"
        "# clientes desde Ovrin o la app móvil.\n";
    struct Case {
        std::unique_ptr<BaseManager> manager;
        std::string extras;
    };
    Case cases[2];
    cases[0] = {std::make_unique<WindowsManager>(cfg), ""};  // no PostUp, no PostDown
    cases[1] = {std::make_unique<LinuxManager>(cfg),
                "PostUp = sysctl -q -w net.ipv4.ip_forward=1; " + fw +
                    " -t nat -A POSTROUTING -s 10.9.0.0/24 -o wlan0 -j MASQUERADE; " + fw +
                    " -A FORWARD -i %i -j ACCEPT; " + fw + " -A FORWARD -o %i -j ACCEPT\n"
                    "PostDown = " + fw + " -t nat -D POSTROUTING -s 10.9.0.0/24 -o wlan0 -j MASQUERADE; " + fw +
                    " -D FORWARD -i %i -j ACCEPT; " + fw + " -D FORWARD -o %i -j ACCEPT\n"};
    for (auto& c : cases) {
        SCOPED_TRACE(c.manager->platform_name());
        // Both managers share one config and so one file. Without force the second round would
        // find the first round's key and keep that file, with the wrong extras.
        std::string public_key = c.manager->create_server_config(true);
        std::string text = read_file(conf());
        std::string private_key = private_key_of(text);
        // A key is 32 bytes, which base64 turns into 11 groups of 4 characters, padding included:
        // 44.
        ASSERT_EQ(private_key.size(), 44u);
        EXPECT_EQ(public_from_private(private_key), public_key);
        EXPECT_EQ(text, "[Interface]\n"
                        "PrivateKey = " + private_key + "\n"
                        "Address = 10.9.0.1/24\n"
                        "ListenPort = 51999\n" + c.extras + tail);
        // The file holds the private key, so only its owner may read it.
        EXPECT_EQ(file_mode(conf()), 0600u);
        EXPECT_EQ(c.manager->get_server_public_key(), public_key);
    }
}

TEST_F(ServerConfig, AnExistingKeyIsNeverReplacedUnlessForced) {
    auto [private_key, public_key] = generate_keypair();
    const std::string existing = "[Interface]\nPrivateKey = " + private_key +
                                 "\nAddress = 10.8.0.1/24\nListenPort = 51820\n\n"
                                 "[Peer]\n# phone\nPublicKey = x\nAllowedIPs = 10.8.0.2/32\n";
    tmp.write("data/wg-server.conf", existing);
    // config.ini changed since the file was written: the file still wins
    BaseManager m(config("server_address = 10.50.0.1/16\nlisten_port = 40000\n"));
    // The returned key belongs to the private key already in the file, and not a byte changes,
    // although address and port now differ from config.ini.
    EXPECT_EQ(m.create_server_config(), public_key);
    EXPECT_EQ(read_file(conf()), existing);

    // Force makes a new key pair and writes the whole file anew from config.ini, so the [Peer]
    // blocks of existing clients are lost with the old key.
    std::string fresh = m.create_server_config(true);
    EXPECT_NE(fresh, public_key);
    std::string rewritten = read_file(conf());
    EXPECT_EQ(rewritten.find("# phone"), std::string::npos);
    EXPECT_NE(rewritten.find("Address = 10.50.0.1/16\nListenPort = 40000\n"), std::string::npos);
    EXPECT_EQ(m.get_server_public_key(), fresh);
}

TEST_F(ServerConfig, FilesWithoutAUsableKey) {
    BaseManager m(config());
    EXPECT_EQ(m.get_server_public_key(), std::nullopt);  // no file

    // No private-key line: replaced by a new server file.
    tmp.write("data/wg-server.conf", "[Interface]\nAddress = 10.8.0.1/24\n");
    std::string key = m.create_server_config();
    EXPECT_EQ(m.get_server_public_key(), key);

    // A key line that holds no key: the error reaches the caller and the file stays.
    const std::string broken = "[Interface]\n  privatekey=not-a-key\n";
    // Lower case, indented and without spaces around the equals sign, this must still count as a
    // key line. Otherwise it would be handled like the file above and overwritten.
    tmp.write("data/wg-server.conf", broken);
    EXPECT_THROW(m.create_server_config(), std::invalid_argument);
    EXPECT_EQ(read_file(conf()), broken);
}

TEST_F(ServerConfig, AnAddressThatIsNoAddressNeverReachesTheFile) {
    // config.ini values may go on over indented lines, and wg-quick hands
    // PostUp to a shell.
    for (const char* ini : {"server_address = 10.8.0.1/24\n  PostUp = touch /tmp/owned\n",
                            "server_address = 10.8.0.1/24; reboot\n"}) {
        SCOPED_TRACE(ini);
        // The first value spans two lines, and copied as it is would add a PostUp line of its own.
        // The second would carry its extra command into the firewall rules, since vpn_network()
        // returns text that is no address unchanged.
        LinuxManager m(config(ini));
        EXPECT_THROW(m.create_server_config(), std::invalid_argument);
        EXPECT_FALSE(fs::exists(conf()));
    }
}

TEST_F(ServerConfig, DataFolderRightsOnlyWhenCreatedNow) {
    BaseManager m(config());
    m.ensure_data_dir();
    EXPECT_EQ(file_mode(data()), 0700u);

    // The same as 0755: all rights for the owner, read and enter for the others. Since the folder
    // now exists, create_server_config must leave this mode alone and not go back to 0700.
    fs::permissions(data(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    m.create_server_config();
    EXPECT_EQ(file_mode(data()), 0755u);
}

// The network is the address with its host bits cleared: /25 keeps the top bit of the last byte,
// so 130 becomes 128. An address without a prefix counts as a single host, /32.
TEST_F(ServerConfig, VpnNetwork) {
    struct Case {
        const char* address;
        const char* network;
    } cases[] = {
        {"10.8.0.1/24", "10.8.0.0/24"},
        {"192.168.77.130/25", "192.168.77.128/25"},
        {"10.9.3.4", "10.9.3.4/32"},
        {"wg", "wg"},  // not an address: unchanged
    };
    for (const auto& c : cases) {
        BaseManager m(config(std::string("server_address = ") + c.address + "\n"));
        EXPECT_EQ(m.vpn_network(), c.network) << c.address;
    }
}

TEST_F(ServerConfig, TheBaseCannotTellAnything) {
    BaseManager m(config());
    LanAccess lan = m.lan_access_status();
    EXPECT_FALSE(lan.tunnel_forwarding || lan.lan_forwarding || lan.nat || lan.lan_interface);
    EXPECT_EQ(m.platform_name(), "generico");
    EXPECT_EQ(m.install_hint(), "");
    // The base class has no tools to look for, so asking is a programming error and not a plain
    // "no".
    EXPECT_THROW(m.is_installed(), std::logic_error);
}

using Admin = Machine;

TEST_F(Admin, EveryChangeNeedsRightsAndNamesTheAction) {
    // Tools and server file are all in place, which leaves the missing rights as the only reason
    // to refuse.
    installed({"wg", "wg-quick", "wireguard-go", "systemctl", "iptables", "sysctl", "ip"});
    tmp.write("data/wg-server.conf", "[Interface]\n");
    Rights<LinuxManager> linux_manager(config());
    Rights<MacManager> mac_manager(config());
    Rights<WindowsManager> windows_manager(config());
    std::pair<const char*, BaseManager*> managers[] = {
        {"Linux", &linux_manager}, {"Darwin", &mac_manager}, {"Windows", &windows_manager}};
    // Rights overrides has_admin_rights() with this flag, so the result does not depend on the
    // user running the tests.
    linux_manager.admin = mac_manager.admin = windows_manager.admin = false;
    for (auto [system, m] : managers) {
        SCOPED_TRACE(system);
        // Replaces the fixture's Linux for this round only; the scope's end restores it.
        base::ScopedPlatform platform(system);
        struct Case {
            std::function<void()> call;
            const char* text;
        } cases[] = {
            {[&] { m->start_server(); }, "Administrator rights are needed to start the server."},
            {[&] { m->stop_server(); }, "Administrator rights are needed to stop the server."},
            {[&] { m->enable_ip_forwarding(); }, "Administrator rights are needed to turn on network forwarding."},
        };
        for (const auto& c : cases) {
            try {
                c.call();
                ADD_FAILURE() << "no error for: " << c.text;
            } catch (const WireGuardError& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        }
    }
    // The runner is shared by all three managers, so this covers all nine calls. The two checks
    // below do the same for files: nothing under the system folders and no pf rules in the data
    // folder.
    EXPECT_TRUE(run.calls().empty());  // refused before any change
    EXPECT_FALSE(fs::exists(root() / "etc"));
    EXPECT_FALSE(fs::exists(data() / "pf-nat.conf"));
}

TEST_F(Admin, MessagesComeInTheInterfaceLanguage) {
    Rights<BaseManager> m(config());
    m.admin = false;
    shell::i18n::set_language("es", false);
    try {
        // Takes the key of the action's text, not the text itself; the action is translated first
        // and then put into the translated sentence.
        m.require_admin("wg.action_start");
        FAIL();
    } catch (const WireGuardError& e) {
        EXPECT_EQ(std::string(e.what()),
                  shell::i18n::t("wg.admin_required", {{"action", shell::i18n::t("wg.action_start")}}));
        // The comparison above uses the same lookup as the code, so it would also pass if both had
        // stayed in English. This one proves that the language changed.
        EXPECT_NE(std::string(e.what()), "Administrator rights are needed to start the server.");
    }
}

TEST_F(Machine, ManagerOfTheRunningSystem) {
    struct Case {
        const char* system;
        const char* platform_name;
        const char* hint_key;
    } cases[] = {
        {"Linux", "Linux", "wg.install_hint_linux"},
        {"Darwin", "macOS", "wg.install_hint_macos"},
        {"Windows", "Windows", "wg.install_hint_windows"},
    };
    for (const auto& c : cases) {
        base::ScopedPlatform system(c.system);
        // A function despite its name: it picks the manager class from the platform name in force
        // at the time of the call.
        auto m = WireGuardManager(config());
        EXPECT_EQ(m->platform_name(), c.platform_name);
        EXPECT_EQ(m->install_hint(), shell::i18n::t(c.hint_key));
        // Guards the line above, which would also hold if a missing text came back as its own key
        // on both sides.
        EXPECT_NE(m->install_hint(), c.hint_key);
        EXPECT_EQ(m->config_path(), conf());
    }
    // A system without a manager must raise an error the user can read, not yield an empty
    // pointer.
    base::ScopedPlatform other("FreeBSD");
    try {
        WireGuardManager(config());
        ADD_FAILURE() << "a manager for FreeBSD";
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(), "This operating system is not supported.");
    }
}

}  // namespace
}  // namespace ovrin::wireguard::test
