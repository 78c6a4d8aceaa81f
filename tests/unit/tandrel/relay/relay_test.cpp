/*
 * Runs RelayTunnel against fakes and a temporary folder, then compares the files on disk, the
 * recorded tunnel commands and the overrides left on the backend. Two tables first check the
 * helpers that rewrite the server's MTU line and read a number from relay data. Most later tests
 * build a World, which joins folder, fake tunnels, backend and tunnel. The steps in one test build
 * on each other: enable() writes the key, the tunnel file and the marked MTU line that pausar(),
 * ensure_up() and disable() then work from.
 */
#include "tandrel/relay/relay.h"

#include "base/log.h"
#include "base/text.h"
#include "fakes.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

using namespace ovrin::tandrel::relay;
using ovrin::testing::FakeBackend;
using ovrin::testing::FakeTunnels;
using ovrin::testing::TempDir;
using ovrin::testing::read_file;

namespace {

// Has no MTU line, so a rewrite must add one, and removing it again must give back exactly these
// bytes.
const std::string SERVER_CONF =
    "[Interface]\n"
    "PrivateKey = SERVERKEY\n"
    "Address = 10.8.0.1/24\n"
    "ListenPort = 51820\n"
    "\n"
    "[Peer]\n"
    "PublicKey = PEERKEY\n"
    "AllowedIPs = 10.8.0.2/32\n";

// Inserts after the end of the first line that contains `after`: with "Address" the new line lands
// between Address and ListenPort. `after` must occur in the text. If it did not, npos + 1 would
// wrap to 0 and the line would go to the very top.
std::string with_line_after(const std::string& text, const std::string& after, const std::string& line) {
    std::string out = text;
    size_t at = out.find(after);
    at = out.find('\n', at) + 1;
    return out.insert(at, line + "\n");
}

// Expects bare \n endings and must be applied last: a \r\n already in the text would become
// \r\r\n.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// tunnel_ip has no prefix length and there is no tunnel_network, so enable() has to fill in both.
// Tests that need other data change a copy.
const ojson RELAY = {{"endpoint", "relay.example:51999"}, {"public_key", "RELAYPUB"}, {"tunnel_ip", "10.99.0.7"},
                     {"client_endpoint", "relay.example:40007"}, {"name", "Madrid 1"}};

// Members are destroyed in reverse order, so the tunnel goes before the fakes and the folder it
// works on.
struct World {
    TempDir dir;
    FakeTunnels tunnels;
    std::shared_ptr<FakeBackend> backend;
    std::unique_ptr<RelayTunnel> tunnel;
    std::filesystem::path server_conf;

    // server_up decides whether wg0 already runs when the tunnel is built, and so whether an MTU
    // change has a server to restart.
    explicit World(const std::string& conf_text = SERVER_CONF, bool server_up = true) {
        server_conf = dir.write("wg0.conf", conf_text);
        backend = std::make_shared<FakeBackend>(server_conf);
        if (server_up) tunnels.up.insert("wg0");
        ovrin::tandrel::config::Settings s(ojson{{"data_dir", dir.path().string()}});
        tunnel = std::make_unique<RelayTunnel>(s, backend, tunnels.ops());
    }
};

}  // namespace

TEST(RelayServerMtu, RewritesKeepTheUsersValueAndLineEnds) {
    const std::string user_mtu = with_line_after(SERVER_CONF, "Address", "MTU = 1380");
    // An mtu without a value asks for the change to be undone. The "# ovrin-relay" mark tells an
    // added line from the user's own, and "(antes: 1380)" remembers what the user had. Going from
    // 1340 to 1280 must keep 1380 there and not store 1340, or the undo would restore the wrong
    // number. A new line goes after ListenPort, or right under [Interface] when there is no
    // ListenPort.
    struct Case {
        std::string name;
        std::string before;
        std::optional<int> mtu;
        std::optional<std::string> after;  // nothing: unchanged
    } cases[] = {
        {"user MTU kept in antes", user_mtu, 1340,
         with_line_after(SERVER_CONF, "Address", "MTU = 1340  # ovrin-relay (antes: 1380)")},
        {"no MTU: after ListenPort", SERVER_CONF, 1340,
         with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay")},
        {"no ListenPort: after the header", "[Interface]\nPrivateKey = K\n", 1340,
         "[Interface]\nMTU = 1340  # ovrin-relay\nPrivateKey = K\n"},
        {"CRLF stays CRLF", crlf(SERVER_CONF), 1340,
         crlf(with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay"))},
        {"same MTU again", with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay"), 1340,
         std::nullopt},
        {"new MTU keeps the remembered one", with_line_after(SERVER_CONF, "Address", "MTU = 1340  # ovrin-relay (antes: 1380)"),
         1280, with_line_after(SERVER_CONF, "Address", "MTU = 1280  # ovrin-relay (antes: 1380)")},
        {"blanks and tabs tolerated", with_line_after(SERVER_CONF, "ListenPort", " MTU=1340\t#  ovrin-relay "), 1340,
         std::nullopt},
        {"restore the user's value", with_line_after(SERVER_CONF, "Address", "MTU = 1340  # ovrin-relay (antes: 1380)"),
         std::nullopt, user_mtu},
        {"remove the added line", with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay"), std::nullopt,
         SERVER_CONF},
        {"remove keeps CRLF", crlf(with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay")),
         std::nullopt, crlf(SERVER_CONF)},
        {"a user line is never taken away", user_mtu, std::nullopt, std::nullopt},
        {"a marked value beyond any int", with_line_after(SERVER_CONF, "ListenPort", "MTU = 99999999999999  # ovrin-relay"),
         1340, with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay")},
        {"a line that only looks marked is the user's", with_line_after(SERVER_CONF, "Address", "MTU = 1340 # other"),
         1340, with_line_after(SERVER_CONF, "Address", "MTU = 1340  # ovrin-relay (antes: 1340)")},
    };
    // Compares optionals, so "unchanged" has to come back as no value; returning the same text
    // again would fail the row. Callers can then skip the write and the restart.
    for (const auto& c : cases) EXPECT_EQ(rewrite_server_mtu(c.before, c.mtu), c.after) << c.name;
}

TEST(RelayRecord, MtuValuesOutsideAnInterfaceFallBack) {
    // Text counts only if all of it is a number once blanks are trimmed: " 1400 " gives 1400,
    // while "13a0" gives the fallback and not 13. 1e30 needs a range check before any cast,
    // because converting a double that does not fit an int is undefined behaviour.
    struct Case {
        ojson value;
        int want;
    } cases[] = {{1280, 1280}, {"1380", 1380}, {" 1400 ", 1400}, {0, 1340}, {-5, 1340}, {1e30, 1340},
                 {"99999999999999", 1340}, {"13a0", 1340}, {nullptr, 1340}, {70000, 1340}};
    for (const auto& c : cases) EXPECT_EQ(int_member(ojson{{"client_mtu", c.value}}, "client_mtu", 1340), c.want) << c.value;
}

// Takes one tunnel through three calls: new, repeated with equal data, and with another endpoint.
// Each call may restart only what its data changed.
TEST(RelayTunnel, FirstEnableThenSameDataThenRotation) {
    World w;
    auto lines = w.tunnel->enable(RELAY);
    EXPECT_EQ(lines, (std::vector<std::string>{"Relay tunnel up (relay.example:51999).",
                                               "Server MTU set to 1340 for double encapsulation.",
                                               "Clients now connect through relay.example:40007."}));
    std::string key = ovrin::base::trim(read_file(w.tunnel->key_path()));
    // A WireGuard key is 32 bytes, and base64 turns each started group of 3 bytes into 4
    // characters: 11 groups, 44 characters.
    EXPECT_EQ(key.size(), 44u);
    // Both files contain the private key, so only their owner may read them.
    EXPECT_EQ(ovrin::testing::file_mode(w.tunnel->key_path()), 0600u);
    EXPECT_EQ(ovrin::testing::file_mode(w.tunnel->conf_path()), 0600u);
    EXPECT_EQ(read_file(w.tunnel->conf_path()),
              "# Túnel saliente al relay de Ovrin. Lo gestiona el agente:\n"
              "# no lo edites a mano, se reescribe al reconectar.\n"
              "[Interface]\n"
              "PrivateKey = " + key + "\n"
              "Address = 10.99.0.7/32\n"
              "MTU = 1420\n"
              "\n"
              "[Peer]\n"
              "PublicKey = RELAYPUB\n"
              "Endpoint = relay.example:51999\n"
              "AllowedIPs = 10.99.0.0/16\n"
              "PersistentKeepalive = 25\n");
    EXPECT_EQ(read_file(w.server_conf), with_line_after(SERVER_CONF, "ListenPort", "MTU = 1340  # ovrin-relay"));
    // The relay tunnel comes up first, and the server is restarted afterwards for its new MTU.
    EXPECT_EQ(w.tunnels.calls, (std::vector<std::string>{"restart wg-relay", "restart wg0"}));
    EXPECT_EQ(w.backend->client_endpoint_override(), "relay.example:40007");
    EXPECT_EQ(w.backend->client_mtu_override(), 1340);

    // Empties the record so that the next check sees only what the second enable() runs.
    w.tunnels.calls.clear();
    // No MTU message this time: the server file already has the marked 1340 line, so there is
    // nothing to rewrite.
    EXPECT_EQ(w.tunnel->enable(RELAY), (std::vector<std::string>{"Relay tunnel was already up.",
                                                                 "Clients now connect through relay.example:40007."}));
    EXPECT_TRUE(w.tunnels.calls.empty()) << "nothing restarted";

    // Only the relay's address differs. The tunnel file changes and wg-relay restarts, but the
    // server's MTU is already right and wg0 keeps running.
    ojson rotated = RELAY;
    rotated["endpoint"] = "relay2.example:51999";
    EXPECT_EQ(w.tunnel->enable(rotated)[0], "Relay tunnel up (relay2.example:51999).");
    EXPECT_EQ(w.tunnels.calls, (std::vector<std::string>{"restart wg-relay"}));
    // A WireGuard peer is known by its public key, so a new key here would make this side a
    // stranger to the relay.
    EXPECT_EQ(ovrin::base::trim(read_file(w.tunnel->key_path())), key) << "the key survives a rotation";
}

// Starts with the user's own MTU of 1380, which enable() moves into the mark. disable() has to
// find it there, since the line itself then says 1340.
TEST(RelayTunnel, DisableRestoresAndPauseKeepsEverything) {
    World w(with_line_after(SERVER_CONF, "Address", "MTU = 1380"));
    w.tunnel->enable(RELAY);
    // A pause reports a line only when it stopped something; the second call finds the tunnel down
    // and returns nothing.
    EXPECT_EQ(w.tunnel->pausar(), (std::vector<std::string>{"Relay tunnel stopped while the server is stopped."}));
    EXPECT_TRUE(w.tunnel->pausar().empty());
    // The file and the client endpoint outlive a pause, so ensure_up() can start the tunnel again
    // without fresh relay data.
    EXPECT_TRUE(std::filesystem::exists(w.tunnel->conf_path()));
    EXPECT_EQ(w.backend->client_endpoint_override(), "relay.example:40007");
    // Returns true only when it had to bring the tunnel up.
    EXPECT_TRUE(w.tunnel->ensure_up());
    EXPECT_FALSE(w.tunnel->ensure_up()) << "already up";

    EXPECT_EQ(w.tunnel->disable(), (std::vector<std::string>{"Relay tunnel stopped.", "Server MTU restored."}));
    EXPECT_EQ(read_file(w.server_conf), with_line_after(SERVER_CONF, "Address", "MTU = 1380"));
    EXPECT_FALSE(w.backend->client_endpoint_override().has_value());
    EXPECT_FALSE(w.backend->client_mtu_override().has_value());
    EXPECT_TRUE(std::filesystem::exists(w.tunnel->conf_path())) << "the tunnel file stays";
    // With the tunnel down and the MTU restored there is nothing left to undo, so a repeated
    // disable() reports nothing.
    EXPECT_TRUE(w.tunnel->disable().empty());
}

// The result says whether the file changed, not whether the server restarted. The first call adds
// the line and returns true, the second finds the same value and returns false. With wg0 down no
// command runs, and the new MTU waits in the file for the next start.
TEST(RelayTunnel, StoppedServerGetsTheMtuWithoutRestart) {
    World w(SERVER_CONF, /*server_up=*/false);
    EXPECT_TRUE(w.tunnel->set_server_mtu(1340));
    EXPECT_FALSE(w.tunnel->set_server_mtu(1340));
    EXPECT_EQ(w.tunnels.calls, std::vector<std::string>{});
    EXPECT_NE(read_file(w.server_conf).find("# ovrin-relay"), std::string::npos);
}

// Follows the recovery order: restart, then bring up with the new file, then put the old file back
// and try once more. An error is raised only when the server stays down.
TEST(RelayTunnel, FailedServerRestartPutsTheOldFileBack) {
    struct Case {
        bool restart_throws;
        bool up_fails;
        bool expect_error;
    } cases[] = {
        {true, false, false},  // restart fails, bringing it up again works: done
        {true, true, true},    // nothing brings it back: old file, error
        {false, true, true},   // restart "works" but leaves it down, up fails
    };
    for (const auto& c : cases) {
        World w;
        // One fake makes the restart throw, the other lets it return normally with the interface
        // down. The second shows that a restart without an exception is not enough: the state has
        // to be checked afterwards.
        if (c.restart_throws) w.tunnels.fail_restart.insert("wg0");
        else w.tunnels.restart_leaves_down.insert("wg0");
        // Applies to the attempt with the new file and to the one with the restored file, which is
        // why the log also reports the previous file as failing.
        if (c.up_fails) w.tunnels.fail_up.insert("wg0");
        ovrin::base::LogCapture logs;
        if (c.expect_error) {
            // Caught by hand so that the message can be read. ADD_FAILURE does not end the test,
            // so the file and log checks below run either way.
            try {
                w.tunnel->set_server_mtu(1340);
                ADD_FAILURE() << "no error";
            } catch (const RelayTunnelError& e) {
                EXPECT_NE(std::string(e.what()).find("The WireGuard server (wg0) stopped while changing the MTU: "),
                          std::string::npos);
                EXPECT_NE(std::string(e.what()).find("Start it again from the app."), std::string::npos);
            }
            // The old text returns byte for byte even though the server could not be started, so a
            // later start uses the file the user had.
            EXPECT_EQ(read_file(w.server_conf), SERVER_CONF);
            EXPECT_TRUE(logs.contains("reverting MTU change in " + w.server_conf.string()));
            EXPECT_TRUE(logs.contains("tunnel does not start with the previous file either"));
        } else {
            // Bringing wg0 up after the failed restart is a full success: the new MTU stays in the
            // file and the call returns true.
            EXPECT_TRUE(w.tunnel->set_server_mtu(1340));
            EXPECT_TRUE(logs.contains("restart of wg0 failed"));
            EXPECT_NE(read_file(w.server_conf).find("# ovrin-relay"), std::string::npos);
        }
    }
}

// A server whose wg-quick@ unit runs it is restarted through the unit: restarted
// with wg-quick from the agent, its wireguard-go would belong to the agent's own
// unit and die at the agent's next restart.
TEST(RelayTunnel, ServerRestartGoesThroughItsRunningUnit) {
    // The unit is used only when systemd is there, the unit is active and the file is the one in
    // /etc/wireguard that wg-quick@wg0 reads. Each of the last three rows breaks one of these
    // conditions.
    struct Case {
        const char* what;
        bool systemd;
        bool unit_active;
        const char* conf;
        bool through_unit;
    };
    const Case cases[] = {
        {"its unit runs it", true, true, "/etc/wireguard/wg0.conf", true},
        {"raised by hand, unit stopped", true, false, "/etc/wireguard/wg0.conf", false},
        {"no systemd", false, true, "/etc/wireguard/wg0.conf", false},
        {"a .conf no unit reads", true, true, "/srv/wg/wg0.conf", false},
    };
    for (const auto& c : cases) {
        ovrin::testing::StubTools tools(c.systemd);
        tools.set_unit("wg-quick@wg0.service", c.unit_active, true);
        TempDir dir;
        FakeTunnels tunnels;
        tunnels.up.insert("wg0");
        // system.root points at the stub folder, so the search for systemd depends on the row and
        // not on the machine running the test.
        ovrin::tandrel::config::Settings s(
            ojson{{"data_dir", dir.path().string()},
                  {"wireguard", {{"backend", "native"}, {"interface", "wg0"}, {"server_conf", c.conf}}},
                  {"system", {{"root", tools.root().string()}}}});
        // reload_server() receives the file and the interface as arguments, so this test can do
        // without a backend.
        RelayTunnel t(s, nullptr, tunnels.ops());
        t.reload_server(c.conf, "wg0");
        std::vector<std::vector<std::string>> restarts;
        // Other systemctl verbs may be recorded too. The program name is at index 0 and the verb
        // at 1, so the size is checked before the verb is read.
        for (const auto& call : tools.calls("systemctl"))
            if (call.size() > 1 && call[1] == "restart") restarts.push_back(call);
        if (c.through_unit) {
            // Exactly one route may be taken: a restart through both the unit and the tunnel
            // commands would drop the clients twice.
            EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"systemctl", "restart", "wg-quick@wg0"}}))
                << c.what;
            EXPECT_EQ(tunnels.count("restart wg0"), 0u) << c.what;
        } else {
            EXPECT_TRUE(restarts.empty()) << c.what;
            EXPECT_EQ(tunnels.count("restart wg0"), 1u) << c.what;
        }
    }
}

// An empty text counts as missing. The check has to come before the first write or command, or a
// refused enable() would leave half a setup behind.
TEST(RelayTunnel, MissingRelayDataWritesNothing) {
    for (const char* missing : {"endpoint", "public_key", "tunnel_ip"}) {
        World w;
        ojson info = RELAY;
        info[missing] = "";
        try {
            w.tunnel->enable(info);
            ADD_FAILURE() << missing;
        } catch (const RelayTunnelError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("relay data is missing '") + missing + "'");
        }
        EXPECT_FALSE(std::filesystem::exists(w.tunnel->conf_path()));
        EXPECT_TRUE(w.tunnels.calls.empty());
    }
}

// These values end up in configuration files where a line break starts a new setting, and wg-quick
// runs whatever PostUp holds as a command. They are refused outright, and the error names the
// field.
TEST(RelayTunnel, RelayDataCannotAddLinesToTheFiles) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"endpoint", "relay.example:51999\nPostUp = touch /tmp/owned"},
        {"public_key", "RELAYPUB\r\nPostUp = id"},
        {"tunnel_ip", "10.99.0.7/32\n[Peer]"},
        {"tunnel_network", "10.99.0.0/16; rm -rf /"},
        {"client_endpoint", "relay.example:40007\nPostUp = id"},
    };
    for (const auto& c : cases) {
        World w;
        ojson info = RELAY;
        info[c.key] = c.value;
        try {
            w.tunnel->enable(info);
            ADD_FAILURE() << c.key;
        } catch (const RelayTunnelError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("relay data has an invalid '") + c.key + "'");
        }
        EXPECT_FALSE(std::filesystem::exists(w.tunnel->conf_path()));
        // Checked apart from the tunnel file because client_endpoint does not appear there: it
        // reaches clients through the backend.
        EXPECT_FALSE(w.backend->client_endpoint_override().has_value());
    }
    // The value is JSON here so that numbers, arrays and objects can stand where text is expected.
    // The endpoint rows cover a missing host or port, ports outside 1 to 65535, a second port, an
    // unclosed bracket and brackets around a name.
    struct Bad {
        const char* key;
        ojson value;
    } bad[] = {
        {"endpoint", std::string(1 << 20, 'a') + ":51999"},  // wg-quick spun on this for two minutes
        {"endpoint", "relay.example"},
        {"endpoint", "relay.example:"},
        {"endpoint", ":51999"},
        {"endpoint", "relay.example:0"},
        {"endpoint", "relay.example:65536"},
        {"endpoint", "relay.example:99999999999"},
        {"endpoint", "relay.example:51999:1"},
        {"endpoint", "[2001:db8::1:51999"},
        {"endpoint", "[relay.example]:51999"},
        {"endpoint", 51999},
        {"endpoint", ojson::array({"relay.example:51999"})},
        {"client_endpoint", std::string(300, 'b') + ":40007"},
        {"client_endpoint", "relay.example"},
        {"client_endpoint", ojson::object()},
        {"public_key", std::string(100, 'K')},
        {"public_key", 7},
        {"tunnel_ip", std::string(46, '1')},
        {"tunnel_network", std::string(2000, '1')},
        {"host", std::string(1 << 20, 'h')},
        {"host", "relay.example\nfake line"},
        {"name", std::string(1 << 20, 'n')},
    };
    for (const auto& c : bad) {
        // Cut to 40 characters because some values are a megabyte long (1 << 20 bytes) and would
        // flood the output.
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump().substr(0, 40));
        World w;
        ojson info = RELAY;
        info[c.key] = c.value;
        try {
            w.tunnel->enable(info);
            ADD_FAILURE() << "taken";
        } catch (const RelayTunnelError& e) {
            // rfind with position 0 can only match at the start, so this tests a prefix; the
            // message may go on with details after the field name.
            EXPECT_EQ(std::string(e.what()).rfind(std::string("relay data has an invalid '") + c.key + "'", 0), 0u)
                << e.what();
        }
        EXPECT_TRUE(w.tunnels.calls.empty()) << "nothing runs";
        EXPECT_FALSE(std::filesystem::exists(w.tunnel->conf_path()));
    }
    World ok;  // IPv6 and names with dashes are fine
    ojson info = RELAY;
    // The brackets keep the colons of the address apart from the one before the port.
    info["endpoint"] = "[2001:db8::1]:51999";
    info["client_endpoint"] = "relay-1.example.net:40007";
    // Two networks separated by a comma are accepted, while the semicolon in the first table is
    // not.
    info["tunnel_network"] = "10.99.0.0/16, fd00::/64";
    EXPECT_NO_THROW(ok.tunnel->enable(info));
}

// The key belongs to one token. ensure_key_for() returns true when it discarded the previous key;
// the next one is made later, when public_key() asks for it.
TEST(RelayTunnel, KeyOwnership) {
    World w;
    EXPECT_FALSE(w.tunnel->ensure_key_for(""));

    std::string first = w.tunnel->public_key();  // a key with no recorded owner
    // The tunnel file has the private key inside, so it must disappear together with the key file.
    w.tunnel->write_conf(RELAY);
    EXPECT_TRUE(w.tunnel->ensure_key_for("token-A")) << "an ownerless key is never adopted";
    EXPECT_FALSE(std::filesystem::exists(w.tunnel->key_path()));
    EXPECT_FALSE(std::filesystem::exists(w.tunnel->conf_path()));
    // Only a fingerprint is stored: enough to recognise the owner later without keeping the token
    // in this file.
    EXPECT_EQ(read_file(w.tunnel->owner_path()), fingerprint("token-A") + "\n");
    EXPECT_EQ(fingerprint("token-A").size(), 32u);
    EXPECT_EQ(ovrin::testing::file_mode(w.tunnel->owner_path()), 0600u);

    std::string second = w.tunnel->public_key();
    EXPECT_NE(second, first);
    // The recorded owner matches, so nothing is dropped and the key stays the same.
    EXPECT_FALSE(w.tunnel->ensure_key_for("token-A"));
    EXPECT_EQ(w.tunnel->public_key(), second);

    w.tunnels.calls.clear();
    EXPECT_TRUE(w.tunnel->ensure_key_for("token-B"));
    // A running interface would go on using the old key, so a change of owner also takes wg-relay
    // down.
    EXPECT_EQ(w.tunnels.count("down wg-relay"), 1u);
    EXPECT_NE(w.tunnel->public_key(), second);
    EXPECT_EQ(read_file(w.tunnel->owner_path()), fingerprint("token-B") + "\n");
}

// Handshake values pass through unchanged and the tunnel's own facts are added. "up" comes from
// the interface state and "configured" from the setup, so both are false here although the faked
// handshake says online.
TEST(RelayTunnel, StatusAddsTheTunnelFacts) {
    World w;
    w.tunnels.handshake = {{"online", true}, {"last_handshake", 1700000000}, {"endpoint", "1.2.3.4:51999"},
                           {"rx", 10}, {"tx", 20}};
    ojson st = w.tunnel->status();
    EXPECT_EQ(st["online"], true);
    EXPECT_EQ(st["rx"], 10);
    EXPECT_EQ(st["configured"], false);
    EXPECT_EQ(st["interface"], "wg-relay");
    EXPECT_EQ(st["up"], false);
}

// Without a backend there is no server file to change: enable() leaves out the MTU message and
// set_server_mtu() returns false, yet the tunnel itself still comes up.
TEST(RelayTunnel, WithoutBackendTheServerIsLeftAlone) {
    TempDir d;
    FakeTunnels t;
    RelayTunnel tunnel(ovrin::tandrel::config::Settings(ojson{{"data_dir", d.path().string()}}), nullptr, t.ops());
    EXPECT_EQ(tunnel.enable(RELAY), (std::vector<std::string>{"Relay tunnel up (relay.example:51999).",
                                                              "Clients now connect through relay.example:40007."}));
    EXPECT_FALSE(tunnel.set_server_mtu(1340));
}
