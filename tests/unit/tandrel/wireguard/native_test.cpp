/*
 * Runs NativeBackend inside a temporary folder against a scripted `wg` and checks what it leaves
 * in the server file, the client files, clients.json and the simulated interface. FakeWg answers
 * the commands and keeps the live peers; the NativeTest fixture connects it to the runner, points
 * the settings at the folder and offers helpers to write, change and compare files. A test writes
 * the server file first, then calls the backend and reads the results back from disk. The
 * ClientStates tests need none of this and feed hand-built dump text straight to the listing
 * functions.
 */
#include "tandrel/wireguard/native.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/wireguard/keys.h"
#include "tools.h"

using namespace ovrin;
using namespace ovrin::tandrel::wireguard;
using base::RunResult;
using ovrin::testing::FakeTools;
using ovrin::testing::file_mode;
using ovrin::testing::read_file;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A running WireGuard interface as `wg` shows it, driven through the scripted
// runner: genkey/pubkey, show, show dump, set (add/remove) and syncconf.
struct FakeWg {
    // One row of the dump. The defaults describe a peer that has been configured but never heard
    // from: no handshake, no traffic and "(none)" where its address would be.
    struct LivePeer {
        std::string allowed;
        // Seconds since the epoch; 0 stands for no handshake since the interface came up.
        int64_t handshake = 0;
        int64_t rx = 0, tx = 0;
        std::string endpoint = "(none)";
    };
    // Commands that name another interface get the same failure as a stopped one.
    std::string iface = "wg0";
    // While this is false, show, set and syncconf fail with code 1, yet genkey and pubkey go on
    // working, so clients can still be added to a stopped tunnel.
    bool running = false;
    bool ignore_set = false;   // `wg set` exits 0 but changes nothing
    // Keyed by public key, so the dump lists peers in key order and not in the order they were
    // added. Tests with random keys therefore have to find their row by name.
    std::map<std::string, LivePeer> peers;
    std::vector<std::string> psk_files_seen;  // content + mode checks happen at call time
    fs::path tmpdir;  // where named temporary files would go: a run killed now would leave them

    // Called from inside the set and syncconf answers, while the backend is still waiting for the
    // command. The folder must be empty at that very moment, so it is not enough for the backend
    // to delete its key file afterwards: the file it passes must have no entry there at all.
    void expect_no_named_secret() const {
        if (tmpdir.empty()) return;
        EXPECT_TRUE(fs::is_empty(tmpdir)) << "a key file by name, left behind by a kill";
    }
    // The full text of each syncconf in order of arrival, which lets a test count the syncs and
    // compare what was sent.
    std::vector<std::string> sync_texts;

    // The handler keeps a pointer to this object, so the object must stay where it is for as long
    // as commands can run. The rule names just the program; a test can add a narrower one, such as
    // the program plus syncconf, to change a single subcommand.
    void install(base::ScriptedRunner& runner, const std::string& wg) {
        runner.on({wg}, [this](const base::Command& c) { return answer(c); });
    }

    // Follows the layout of `wg show wg0 dump`: a first line of four fields for the interface,
    // then eight tab-separated fields per peer, namely key, preshared key, endpoint, allowed
    // addresses, handshake, bytes received, bytes sent and keepalive.
    std::string dump() const {
        std::string out = "PRIV\tPUB\t51820\toff\n";
        for (const auto& [k, p] : peers)
            out += k + "\tpsk\t" + p.endpoint + "\t" + p.allowed + "\t" + std::to_string(p.handshake) + "\t" +
                   std::to_string(p.rx) + "\t" + std::to_string(p.tx) + "\t25\n";
        return out;
    }

    // Tells the commands apart by the number of arguments and their words, with the program itself
    // at index 0. The order of the tests matters: genkey and pubkey carry no interface name, so
    // they are answered before the interface is compared.
    RunResult answer(const base::Command& c) {
        const auto& a = c.argv;
        auto ok = [](std::string out = {}) { return RunResult{0, std::move(out), {}, false}; };
        auto down = RunResult{1, {}, "Unable to access interface: Protocol not supported\n", false};
        if (a.size() >= 2 && a[1] == "genkey") return ok(x25519_private_key() + "\n");
        if (a.size() >= 2 && a[1] == "pubkey") return ok(x25519_public_key(base::trim(*c.input)) + "\n");
        if (a.size() >= 3 && a[2] != iface) return down;
        // Three words are the plain `show wg0`, which merely tells whether the interface is up; a
        // fourth word asks for the dump.
        if (a.size() == 3 && a[1] == "show") return running ? ok("interface: wg0\n") : down;
        if (a.size() == 4 && a[1] == "show" && a[3] == "dump") return running ? ok(dump()) : down;
        if (a.size() >= 5 && a[1] == "set" && a[3] == "peer") {
            if (!running) return down;
            // Success is reported before the peer list is touched, so the backend can notice the
            // lost change only by looking at the interface again.
            if (ignore_set) return ok();
            // A removal has six words, `wg set wg0 peer KEY remove`. An addition has nine, with
            // the key file at index 6 and the addresses at index 8.
            if (a.size() == 6 && a[5] == "remove") {
                peers.erase(a[4]);
                return ok();
            }
            // set wg0 peer PK preshared-key FILE allowed-ips IPS
            EXPECT_EQ(a[5], "preshared-key");
            psk_files_seen.push_back(a[6]);
            // The file is examined here because it exists for the length of the command only;
            // after the add there would be nothing left to look at.
            EXPECT_EQ(file_mode(a[6]), 0600u);
            EXPECT_EQ(read_file(a[6]).size(), 45u) << "psk and one LF";
            expect_no_named_secret();
            // Indexing creates the entry for a new key with the defaults above. For a known key it
            // changes the addresses and leaves handshake and counters as they were.
            peers[a[4]].allowed = a[8];
            return ok();
        }
        if (a.size() == 4 && a[1] == "syncconf") {
            if (!running) return down;
            EXPECT_EQ(file_mode(a[3]), 0600u);
            expect_no_named_secret();
            std::string text = read_file(a[3]);
            sync_texts.push_back(text);
            // The new list is built from the text alone, so a peer that the text lacks disappears,
            // while one that stays keeps its handshake and counters. If the live peers are A and B
            // and the text holds B and C, the result is B with its old state and a blank C.
            std::map<std::string, LivePeer> next;
            for (const auto& p : parse(text).peers) {
                auto key = p.get("PublicKey", "");
                next[key] = peers.count(key) ? peers[key] : LivePeer{};
                next[key].allowed = p.get("AllowedIPs", "");
            }
            peers = std::move(next);
            return ok();
        }
        // A command not foreseen above fails visibly, so a new call made by the backend does not
        // pass unnoticed.
        return RunResult{1, {}, "unexpected wg call", false};
    }
};

// Made in-process once per run. Tests write it to the server file and derive from it the public
// key that client files must name.
const std::string kServerKey = x25519_private_key();

// Members are built in the order they are declared, whatever the initialiser list says. The folder
// has to come first, because the TMPDIR override takes its path from it, and on the way out it is
// destroyed last, after the runner and the environment override.
class NativeTest : public ::testing::Test {
protected:
    NativeTest() : tools_({"wg"}), tmpdir_("TMPDIR", (dir_ / "tmp").c_str()) {
        // TMPDIR already names this folder, but it must really exist before the backend tries to
        // create a temporary file in it.
        fs::create_directories(dir_ / "tmp");
        wg_.tmpdir = dir_ / "tmp";
        wg_.install(runner_, tools_("wg"));
    }

    fs::path server_conf() const { return dir_ / "wireguard" / "wg0.conf"; }
    fs::path configs() const { return dir_ / "clients"; }

    void write_server(const std::string& extra_peers = "", const std::string& iface_lines = "") {
        dir_.write("wireguard/wg0.conf", "[Interface]\nPrivateKey = " + kServerKey +
                                             "\nAddress = 10.8.0.1/24\nListenPort = 51999\n" + iface_lines +
                                             extra_peers);
    }

    tandrel::config::Settings settings(tandrel::config::ojson wireguard_extra = tandrel::config::ojson::object()) const {
        tandrel::config::ojson wgs = {{"server_conf", server_conf().string()},
                                      {"configs_dir", configs().string()},
                                      {"interface", "wg0"},
                                      {"endpoint_host", "vpn.test"},
                                      {"backend", "native"}};
        // Extra values are laid over the defaults, so {"endpoint_host", ""} replaces vpn.test and
        // does not stand beside it. Names not in the defaults, such as dns, are added.
        for (auto& [k, v] : wireguard_extra.items()) wgs[k] = v;
        return tandrel::config::Settings(tandrel::config::ojson{{"data_dir", dir_.path().string()}, {"wireguard", wgs}});
    }

    // Builds a new object on every call. A test that adds through one and removes through another
    // thereby shows that clients do not depend on the object that made them.
    NativeBackend backend() const { return NativeBackend(settings()); }

    // Every file below the test folder but the temp folder, with its content.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir_.path())) {
            // Lock files and the temporary folder are left out, so comparing two snapshots speaks
            // about configuration and keys and not about the traces of taking the lock.
            if (e.is_regular_file() && e.path().parent_path() != dir_ / "tmp" && e.path().extension() != ".lock")
                out[e.path().string()] = read_file(e.path());
        }
        return out;
    }

    bool tmp_is_empty() const { return fs::is_empty(dir_ / "tmp"); }

    // Another writer changes `path`: in place (same inode), its modification
    // time moved by `shift` from what it was, or by replacing it with a new file.
    static void rewrite_elsewhere(const fs::path& path, const std::string& text, bool in_place,
                                  std::chrono::seconds shift = {}) {
        if (in_place) {
            // The time is read before the write, since writing updates it. With a shift of zero
            // the old time is put back, so neither the time nor, for text of equal length, the
            // size gives the change away.
            auto before = fs::last_write_time(path);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
            fs::last_write_time(path, before + shift);
        } else {
            // Written beside the target and renamed over it, so the path leads to a new file while
            // the old one was never modified. The shift plays no part on this branch.
            fs::path other = path.parent_path() / "other.tmp";
            std::ofstream(other, std::ios::binary) << text;
            fs::rename(other, path);
        }
    }

    TempDir dir_;
    FakeTools tools_;
    ScopedEnv tmpdir_;
    base::ScriptedRunner runner_;
    FakeWg wg_;
};

// Picks the recorded commands whose second word is the given subcommand and returns them whole, so
// tests can check single arguments by index. The size test guards against commands without
// arguments.
std::vector<std::vector<std::string>> wg_calls(const base::ScriptedRunner& r, const std::string& sub) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : r.calls())
        if (c.size() > 1 && c[1] == sub) out.push_back(c);
    return out;
}

}  // namespace

TEST_F(NativeTest, LowestFreeAddressAndTheClientFileLayout) {
    // The server holds .1 and the two peers .2 and .4, so the gap at .3 must be found. The second
    // peer lists an IPv6 address as well, which must not hide its IPv4 one.
    write_server(
        "\n[Peer]\nPublicKey = a=\nAllowedIPs = 10.8.0.2/32\n"
        "\n[Peer]\nPublicKey = b=\nAllowedIPs = 10.8.0.4/32, fd00::4/128\n");
    base::LogCapture logs;
    ClientRecord rec = backend().add_client("phone");
    EXPECT_EQ(rec.address, "10.8.0.3");
    EXPECT_EQ(rec.conf_path, configs() / "phone.conf");

    WGConfig server = parse(read_file(server_conf()));
    const Peer* p = server.find_peer("phone");
    ASSERT_NE(p, nullptr);
    // The order of the keys inside the block is fixed too, not just their values.
    EXPECT_EQ(p->fields.entries()[0].first, "PublicKey");
    EXPECT_EQ(p->fields.entries()[1].first, "PresharedKey");
    EXPECT_EQ(p->get("AllowedIPs"), "10.8.0.3/32");
    EXPECT_EQ(p->get("PublicKey"), rec.public_key);

    std::string client = read_file(configs() / "phone.conf");
    WGConfig c = parse(client);
    // The private key and the preshared key are random, so they are read back from the written
    // files and put into the expected text; everything else is spelt out. The /24 comes from the
    // server's network, while the peer's own route above is a /32.
    std::string expected = "[Interface]\nPrivateKey = " + *c.get("PrivateKey") +
                           "\nAddress = 10.8.0.3/24\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nPublicKey = " +
                           x25519_public_key(kServerKey) + "\nPresharedKey = " + *p->get("PresharedKey") +
                           "\nEndpoint = vpn.test:51999\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
    EXPECT_EQ(client, expected);
    EXPECT_EQ(x25519_public_key(*c.get("PrivateKey")), rec.public_key);
    EXPECT_EQ(file_mode(configs() / "phone.conf"), 0600u);
    EXPECT_EQ(file_mode(server_conf()), 0600u);

    // Tunnel stopped: all three files, a warning, no `wg set`.
    EXPECT_TRUE(logs.contains("tunnel is not running: the client will be picked up when it starts"));
    EXPECT_TRUE(wg_calls(runner_, "set").empty());
    auto reg = tandrel::config::ojson::parse(read_file(configs() / "clients.json"));
    EXPECT_EQ(reg["phone"]["address"], "10.8.0.3");
    EXPECT_EQ(reg["phone"]["public_key"], rec.public_key);
    EXPECT_EQ(reg["phone"]["created"], rec.created);
    // The first 14 characters are enough to show the two-space indent and that the entry is keyed
    // by the client's name.
    EXPECT_EQ(read_file(configs() / "clients.json").substr(0, 14), "{\n  \"phone\": {");

    // A removed client's address goes to the next one.
    EXPECT_EQ(backend().add_client("laptop").address, "10.8.0.5");
    EXPECT_TRUE(backend().remove_client("phone"));
    EXPECT_EQ(backend().add_client("tablet").address, "10.8.0.3");
    // The two hand-made peers have no name and so do not appear, although their addresses stay
    // reserved.
    EXPECT_EQ(backend().list_clients(), (std::vector<std::string>{"laptop", "tablet"}));
}

TEST_F(NativeTest, BadNamesAreRefusedBeforeAnythingIsWritten) {
    write_server();
    auto before = snapshot();
    // Covers path parts, shell characters, blanks, a line break at the end, a letter outside ASCII
    // and a name of 65 characters, one more than the longest accepted further down.
    const std::string names[] = {"../x", "a/b", "a\\b", ".", "..", "", std::string(65, 'a'), "a b",
                                 "x;rm -rf /", "$(id)", "`id`", "a|b", "a&b", "a>b", "a'b", "phone\n", "ñ"};
    NativeBackend b = backend();
    for (const auto& n : names) {
        try {
            b.add_client(n);
            ADD_FAILURE() << "accepted " << base::repr(n);
        } catch (const WireGuardError& e) {
            EXPECT_EQ(std::string(e.what()), "Nombre de cliente no valido: " + base::repr(n));
        }
    }
    // Neither a file nor a command may result: the name has to be checked before the first key is
    // generated.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(runner_.calls().empty());
    // The same names never lead to a client file outside the folder.
    for (const char* n : {"../x", "a/b", "a\\b", ".", "..", ""}) {
        EXPECT_THROW(b.client_conf_path(n), WireGuardError) << n;
        // The pairing check answers false where client_conf_path throws, so a caller going through
        // a list of names is not stopped by a bad one.
        EXPECT_FALSE(b.conf_hace_pareja(n));
    }
    EXPECT_EQ(b.add_client(std::string(64, 'a')).name, std::string(64, 'a'));
    EXPECT_EQ(b.add_client("Ok_name-1.2").address, "10.8.0.3");
}

TEST_F(NativeTest, ServerFileProblemsFailAndTouchNothing) {
    struct Case {
        std::string server;  // empty: no server file
        std::string message;
    };
    const std::string key = "PrivateKey = " + kServerKey + "\n";
    // In the /30 case the network has four addresses: .0 is the network, .3 the broadcast address,
    // .1 the server and .2 is taken, so none is left. The IPv6 case is refused although an IPv4
    // address follows, because the first address listed is the one that counts.
    const Case cases[] = {
        {"", "No existe la configuracion del servidor: " + server_conf().string()},
        {"[Interface]\nAddress = 10.8.0.1/24\n", "El .conf del servidor no tiene 'PrivateKey'."},
        {"[Interface]\n" + key, "El .conf del servidor no tiene 'Address'."},
        {"[Interface]\n" + key + "Address = fd00::1/64, 10.8.0.1/24\n",
         "Solo se soporta IPv4 en la direccion del servidor."},
        {"[Interface]\n" + key + "Address = 10.8.0.1/30\n\n### begin a\n[Peer]\nPublicKey = a=\nAllowedIPs = 10.8.0.2/32\n",
         "No quedan direcciones libres en la red del servidor."},
        {"[Interface]\n" + key + "Address = 10.8.0.1/24\n\n### begin phone\n[Peer]\nPublicKey = a=\n",
         "El cliente 'phone' ya existe."},
        {"[Interface]\n" + key + "Address = banana\n", "Direccion del servidor no valida: 'banana'"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "wireguard");
        if (!c.server.empty()) dir_.write("wireguard/wg0.conf", c.server);
        // Taken after the case's own server file is in place, so the comparison below covers
        // exactly what the failed add did.
        auto before = snapshot();
        try {
            backend().add_client("phone");
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const WireGuardError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(snapshot(), before) << c.message;
    }
    // With no server file a removal is an error, whereas listing and route repair treat it as
    // nothing to do.
    fs::remove_all(dir_ / "wireguard");
    EXPECT_THROW(backend().remove_client("phone"), WireGuardError);
    EXPECT_TRUE(backend().list_clients().empty());
    EXPECT_EQ(backend().asegurar_rutas(), 0);
}

TEST_F(NativeTest, DaysGiveExpiryOrNone) {
    write_server();
    NativeBackend b = backend();
    // Zero days means no expiry at all, not a client that expires today.
    ClientRecord forever = b.add_client("forever", 0);
    EXPECT_FALSE(forever.expires);
    ClientRecord month = b.add_client("month", 30);
    ASSERT_TRUE(month.expires);
    std::tm created{}, expires{};
    strptime(month.created.c_str(), "%Y-%m-%d", &created);
    strptime(month.expires->c_str(), "%Y-%m-%d", &expires);
    // Both dates are set to noon and compared with a tolerance of 0.05 day. A clock change of one
    // hour within the month is about 0.042 day and still passes.
    created.tm_hour = expires.tm_hour = 12;
    EXPECT_NEAR(std::difftime(std::mktime(&expires), std::mktime(&created)) / 86400.0, 30.0, 0.05);
    auto reg = tandrel::config::ojson::parse(read_file(configs() / "clients.json"));
    EXPECT_TRUE(reg["forever"]["expires"].is_null());
    EXPECT_EQ(reg["month"]["expires"], *month.expires);
}

// A kept client's file follows the endpoint clients use now (relay on or off);
// its keys and address stay, so it still pairs.
TEST_F(NativeTest, KeptFilesFollowTheEndpoint) {
    write_server();
    NativeBackend b = backend();
    b.add_client("phone");
    b.add_client("tablet");
    const std::string before = read_file(configs() / "phone.conf");
    // Cuts the endpoint line's text so that the rest of two files can be compared. It needs a text
    // that has such a line; without one, erase would throw.
    auto without_endpoint = [](std::string text) {
        auto at = text.find("Endpoint = ");
        return text.erase(at, text.find('\n', at) - at);
    };
    // The return value counts the files that were rewritten, so files that already name the
    // current endpoint give 0.
    EXPECT_EQ(b.actualizar_endpoints({"phone", "tablet"}), 0) << "already current";
    b.set_client_endpoint_override("relay.test:40001");
    EXPECT_EQ(b.actualizar_endpoints({"phone"}), 1);
    std::string after = read_file(configs() / "phone.conf");
    EXPECT_NE(after.find("\nEndpoint = relay.test:40001\n"), std::string::npos) << after;
    EXPECT_EQ(without_endpoint(after), without_endpoint(before));
    EXPECT_EQ(file_mode(configs() / "phone.conf"), 0600u);
    EXPECT_TRUE(b.conf_hace_pareja("phone"));
    EXPECT_NE(read_file(configs() / "tablet.conf").find("Endpoint = vpn.test:51999\n"), std::string::npos)
        << "a client not named is left alone";
    b.set_client_endpoint_override(std::nullopt);
    // Two clients are named, but tablet never left the direct endpoint, so just phone is
    // rewritten.
    EXPECT_EQ(b.actualizar_endpoints({"phone", "tablet"}), 1);
    EXPECT_EQ(read_file(configs() / "phone.conf"), before);

    // The relay's MTU goes with its endpoint, where a new file has it; a new
    // MTU replaces the old one, and the direct way has none.
    for (int mtu : {1340, 1280}) {
        // In the first round both the endpoint and the MTU are new. In the second the endpoint is
        // the same and 1280 replaces 1340, so the MTU alone must be enough to count as a change.
        b.set_client_endpoint_override("relay.test:40001");
        b.set_client_mtu_override(mtu);
        EXPECT_EQ(b.actualizar_endpoints({"phone"}), 1);
        after = read_file(configs() / "phone.conf");
        EXPECT_NE(after.find("DNS = 1.1.1.1, 8.8.8.8\nMTU = " + std::to_string(mtu) + "\n\n[Peer]"), std::string::npos)
            << after;
        // The search starts one character past the first hit, so a second MTU line left over from
        // the previous round would be found.
        EXPECT_EQ(after.find("MTU", after.find("MTU") + 1), std::string::npos) << "one MTU line: " << after;
        EXPECT_TRUE(b.conf_hace_pareja("phone"));
    }
    // The overrides still hold relay.test and 1280 from the last round, which is what the file
    // already says.
    EXPECT_EQ(b.actualizar_endpoints({"phone"}), 0) << "already current";
    b.set_client_endpoint_override(std::nullopt);
    b.set_client_mtu_override(std::nullopt);
    EXPECT_EQ(b.actualizar_endpoints({"phone"}), 1);
    EXPECT_EQ(read_file(configs() / "phone.conf"), before);
}

// Without a fixed endpoint host every new or refreshed file asks for the public
// address, unless a hold is alive: then one lookup serves them all, and the
// next hold looks again.
TEST_F(NativeTest, AHeldEndpointIsLookedUpOnce) {
    write_server();
    // An empty host leaves no fixed name to write, which makes the backend ask the lookup set
    // below.
    NativeBackend b{settings({{"endpoint_host", ""}})};
    std::atomic<int> lookups{0};
    set_public_ip_lookup([&] {
        ++lookups;
        return std::optional<std::string>("203.0.113." + std::to_string(lookups.load()));
    });
    b.add_client("loose-1");
    b.add_client("loose-2");
    EXPECT_EQ(lookups, 2);
    {
        // The hold lasts as long as this object. Lookup number 3 serves two refreshed files and
        // three new ones, and moves the loose clients from .1 and .2 to .3.
        auto hold = b.hold_endpoint();
        b.actualizar_endpoints({"loose-1", "loose-2"});
        for (const char* n : {"held-1", "held-2", "held-3"}) b.add_client(n);
        EXPECT_EQ(lookups, 3);
    }
    for (const char* n : {"loose-1", "loose-2", "held-1", "held-3"})
        EXPECT_NE(read_file(configs() / (std::string(n) + ".conf")).find("Endpoint = 203.0.113.3:51999\n"),
                  std::string::npos)
            << n;
    auto hold = b.hold_endpoint();
    b.add_client("next");
    EXPECT_EQ(lookups, 4);
    EXPECT_NE(read_file(configs() / "next.conf").find("Endpoint = 203.0.113.4:51999\n"), std::string::npos);
    // Ends the hold before the lookup is replaced; otherwise the address already held would be
    // used and the failing lookup would not be tried.
    hold.reset();

    // A lookup without an answer leaves the address a kept file names.
    set_public_ip_lookup([] { return std::optional<std::string>(); });
    EXPECT_EQ(b.actualizar_endpoints({"next"}), 0);
    EXPECT_NE(read_file(configs() / "next.conf").find("Endpoint = 203.0.113.4:51999\n"), std::string::npos);
    // The lookup is set through a free function and outlives the backend, so it is taken back here
    // for the tests that follow.
    set_public_ip_lookup(nullptr);
}

TEST_F(NativeTest, RelayOverridesAndPublicAddressFallbacks) {
    write_server();
    NativeBackend b = backend();
    b.set_client_endpoint_override("relay.test:40001");
    b.set_client_mtu_override(1340);
    b.add_client("relayed");
    std::string text = read_file(configs() / "relayed.conf");
    EXPECT_NE(text.find("DNS = 1.1.1.1, 8.8.8.8\nMTU = 1340\n\n[Peer]"), std::string::npos);
    EXPECT_NE(text.find("Endpoint = relay.test:40001\n"), std::string::npos);

    b.set_client_endpoint_override(std::nullopt);
    // An MTU of 0 has the same effect as none: no MTU line is written.
    b.set_client_mtu_override(0);
    b.add_client("direct");
    text = read_file(configs() / "direct.conf");
    EXPECT_EQ(text.find("MTU"), std::string::npos);
    EXPECT_NE(text.find("Endpoint = vpn.test:51999\n"), std::string::npos);

    auto quiet = settings({{"endpoint_host", ""}});
    // No echo service to ask: the lookup answers nothing without any traffic.
    auto data = quiet.data();
    data["network"] = {{"ip_echo_services", {nullptr, nullptr, nullptr}}};
    NativeBackend no_host{tandrel::config::Settings(data)};
    no_host.add_client("nohost");
    // When neither the settings nor the lookup give an address, the file carries the literal word
    // PUBLIC_IP. The client is still created, but its endpoint has to be filled in by hand.
    EXPECT_NE(read_file(configs() / "nohost.conf").find("Endpoint = PUBLIC_IP:51999\n"), std::string::npos);
    set_public_ip_lookup([] { return std::optional<std::string>("203.0.113.9"); });
    no_host.add_client("looked");
    set_public_ip_lookup(nullptr);
    EXPECT_NE(read_file(configs() / "looked.conf").find("Endpoint = 203.0.113.9:51999\n"), std::string::npos);
}

TEST_F(NativeTest, RunningTunnelGetsThePeerThroughAnOwnerOnlyKeyFile) {
    write_server();
    wg_.running = true;
    NativeBackend b = backend();
    ClientRecord rec = b.add_client("phone");
    auto sets = wg_calls(runner_, "set");
    // One `set` is enough. Since the interface then shows the peer, the backend has no reason to
    // send the whole configuration, and no syncconf may follow.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0][4], rec.public_key);
    EXPECT_EQ(sets[0][8], "10.8.0.2/32");
    std::string psk = *parse(read_file(server_conf())).find_peer("phone")->get("PresharedKey");
    // Command lines can be seen by other users of the machine, so the preshared key is searched
    // for in every argument of every recorded command, not just in the `set`.
    for (const auto& c : runner_.calls())
        for (const auto& arg : c) EXPECT_EQ(arg.find(psk), std::string::npos) << "secret on a command line";
    EXPECT_TRUE(wg_calls(runner_, "syncconf").empty());
    EXPECT_EQ(wg_.peers.count(rec.public_key), 1u) << "the running interface has the peer";
    EXPECT_TRUE(tmp_is_empty()) << "temporary key file left behind";

    // Clears the record so that the next count covers the removal alone.
    runner_.clear_calls();
    EXPECT_TRUE(b.remove_client("phone"));
    auto removes = wg_calls(runner_, "set");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].back(), "remove");
    EXPECT_EQ(wg_.peers.count(rec.public_key), 0u) << "the running interface lost the peer";
    EXPECT_FALSE(fs::exists(configs() / "phone.conf"));
    EXPECT_FALSE(tandrel::config::ojson::parse(read_file(configs() / "clients.json")).contains("phone"));
    // A second removal finds no such peer and reports false rather than failing.
    EXPECT_FALSE(b.remove_client("phone"));
}

TEST_F(NativeTest, IgnoredWgSetFallsBackToOneSyncconf) {
    // This peer is in the file but not in the running interface, so the text that is sent shows
    // that a sync covers the whole file and not just the new client.
    write_server("\n[Peer]\nPublicKey = handmade=\nAllowedIPs = 10.8.0.9/32\n");
    wg_.running = true;
    wg_.ignore_set = true;
    base::LogCapture logs;
    ClientRecord rec = backend().add_client("phone");
    EXPECT_TRUE(logs.contains("peer was not added by 'wg set': syncing the whole .conf"));
    ASSERT_EQ(wg_.sync_texts.size(), 1u);
    // The text must match the server file as it stands after the add, reduced to what `wg`
    // accepts. This holds only if the file is written before the sync.
    EXPECT_EQ(wg_.sync_texts[0], strip_for_wg(parse(read_file(server_conf()))));
    EXPECT_EQ(wg_.sync_texts[0].find("Address"), std::string::npos);
    EXPECT_TRUE(wg_.peers.count(rec.public_key));
    EXPECT_FALSE(logs.contains("even after syncing"));
    EXPECT_TRUE(tmp_is_empty());

    // A removal that `wg set` ignores: the sync takes the peer away.
    EXPECT_TRUE(backend().remove_client("phone"));
    EXPECT_TRUE(logs.contains("peer was not removed by 'wg set': syncing the .conf"));
    EXPECT_FALSE(wg_.peers.count(rec.public_key));
    EXPECT_FALSE(logs.contains("still accepted"));

    // A syncconf that does not help either: the client stays in the files, with an error in the log.
    runner_.on({tools_("wg"), "syncconf"}, RunResult{0, {}, {}, false});
    ClientRecord stuck = backend().add_client("stuck");
    EXPECT_TRUE(logs.contains("client is not in the running tunnel even after syncing the .conf"));
    EXPECT_TRUE(parse(read_file(server_conf())).find_peer("stuck"));
    EXPECT_TRUE(fs::exists(configs() / "stuck.conf"));
    // The add never reached the interface, so the peer is put there by hand to give the removal
    // something to fail on. With set ignored and syncconf doing nothing it stays, and the backend
    // reports the removal as done but logs that access remains.
    wg_.peers[stuck.public_key];
    EXPECT_TRUE(backend().remove_client("stuck"));
    EXPECT_TRUE(logs.contains("deleted client is still accepted by the running tunnel: the server must be restarted"));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(NativeTest, RemovingAnUnknownNameLeavesItsFileAlone) {
    write_server();
    // No peer of this name exists in the server file. The file may belong to somebody else, and
    // its private key could not be recovered after a deletion.
    dir_.write("clients/ghost.conf", "[Interface]\nPrivateKey = x\n");
    EXPECT_FALSE(backend().remove_client("ghost"));
    EXPECT_TRUE(fs::exists(configs() / "ghost.conf"));
}

// A hand-made peer may carry any name, also one that is not UTF-8 and so has
// no place in clients.json: removing it removes the peer and leaves the
// registry as it was.
TEST_F(NativeTest, RemovingAHandMadePeerNamedInBytesThatAreNotText) {
    write_server("\n### begin old\xff\n[Peer]\nPublicKey = " + x25519_public_key(x25519_private_key()) +
                 "\nAllowedIPs = 10.8.0.50/32\n### end old\xff\n");
    NativeBackend b = backend();
    b.add_client("phone");
    // Compared as raw bytes after the removal, so even a harmless reformatting of the registry
    // would be noticed.
    std::string registry = read_file(configs() / "clients.json");
    EXPECT_TRUE(b.remove_client("old\xff"));
    EXPECT_EQ(read_file(configs() / "clients.json"), registry);
    EXPECT_EQ(b.list_clients(), std::vector<std::string>{"phone"});
}

// A rebuild keeps a client only while its file and its peer still connect:
// every way the two can come apart must be caught.
TEST_F(NativeTest, PairingCheckFollowsTheKeysAndTheAddress) {
    // Replaces the first `from` in the file (which must hold it).
    auto edit = [&](const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = read_file(file);
        auto at = text.find(from);
        // An ASSERT inside a lambda leaves just the lambda. The test goes on, but the failure is
        // recorded, so a damage step that did not apply cannot pass silently.
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::trunc) << text;
    };
    // Reads the file at the moment it is called. The keys are new in every round, so the damage
    // steps cannot use values fetched earlier.
    auto client_field = [&](const char* key) { return *parse(read_file(configs() / "phone.conf")).get(key); };
    auto peer_field = [&](const char* key) {
        return *parse(read_file(server_conf())).find_peer(std::string("phone"))->get(key);
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool pairs;
    };
    // Each step breaks one link between the two files. The client's private key must give the
    // peer's public key, the preshared keys must be equal, the client's address must be among the
    // peer's routes and the client must name the server's present key. Extra routes on the peer do
    // no harm, which is why that case still pairs.
    const Case cases[] = {
        {"all intact", [] {}, true},
        {"conf missing", [&] { fs::remove(configs() / "phone.conf"); }, false},
        {"peer missing",
         [&] {
             // Both markers are renamed, so the peer stays well-formed and simply belongs to
             // another name.
             edit(server_conf(), "### begin phone", "### begin tablet");
             edit(server_conf(), "### end phone", "### end tablet");
         },
         false},
        {"keys disagree", [&] { edit(configs() / "phone.conf", client_field("PrivateKey"), x25519_private_key()); },
         false},
        {"no private key", [&] { std::ofstream(configs() / "phone.conf") << "[Interface]\nAddress = 10.8.0.2/24\n"; },
         false},
        {"garbage private key", [&] { edit(configs() / "phone.conf", client_field("PrivateKey"), "garbage"); }, false},
        {"address disagrees", [&] { edit(configs() / "phone.conf", "Address = 10.8.0.2/", "Address = 10.8.0.9/"); },
         false},
        {"peer routes another address", [&] { edit(server_conf(), "10.8.0.2/32", "10.8.0.9/32"); }, false},
        {"peer routes more than the client", [&] { edit(server_conf(), "10.8.0.2/32", "10.8.0.2/32, 192.168.7.0/24"); },
         true},
        {"preshared key disagrees", [&] { edit(server_conf(), peer_field("PresharedKey"), genpsk()); }, false},
        {"another server key", [&] { edit(server_conf(), kServerKey, x25519_private_key()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(configs());
        write_server();
        NativeBackend b = backend();
        b.add_client("phone");
        c.damage();
        EXPECT_EQ(b.conf_hace_pareja("phone"), c.pairs);
    }
    NativeBackend b = backend();
    EXPECT_FALSE(b.conf_hace_pareja("nobody"));
    base::LogCapture logs;
    // Without a server file there is nothing to compare with. The check answers false and leaves a
    // line in the log, so the caller need not handle an exception.
    fs::remove(server_conf());
    EXPECT_FALSE(b.conf_hace_pareja("phone"));
    EXPECT_TRUE(logs.contains("could not verify the config for 'phone'"));
}

// What a run killed between writing a temporary copy and renaming it leaves
// (copies that hold keys) is gone after the next process's first change;
// other files in the folders stay.
TEST_F(NativeTest, TemporaryCopiesOfAKilledRunAreRemoved) {
    write_server();
    // Fixed names of older versions, and the temporary names of today's writer.
    const char* leftovers[] = {"wireguard/wg0.conf.tmp",
                               "clients/old.conf.tmp",
                               "clients/clients.json.tmp",
                               "wireguard/.wg0.conf.4242.0.9f3a.tmp",
                               "clients/.old.conf.4242.17.c0ffee.tmp",
                               "clients/.clients.json.7.0.1.tmp"};
    // Each of these misses the pattern in one respect: another interface's file, a target that is
    // not a client file, letters where the number belongs, or an empty client name. A looser match
    // would delete files that the backend did not make.
    const char* kept[] = {"clients/notes.conf",
                          "clients/.conf.tmp",
                          "clients/other.tmp",
                          "wireguard/wg1.conf.tmp",
                          "wireguard/.wg1.conf.4242.0.9f3a.tmp",
                          "clients/.notes.txt.4242.0.9f3a.tmp",
                          "clients/.old.conf.pid.0.9f3a.tmp",
                          "clients/.conf.4242.0.9f3a.tmp"};
    for (const char* f : leftovers) dir_.write(f, "PrivateKey = x\n");
    for (const char* f : kept) dir_.write(f, "kept\n");
    // The client added has nothing to do with the leftovers; any first change has to sweep both
    // folders.
    backend().add_client("phone");
    for (const char* f : leftovers) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
    for (const char* f : kept) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
    EXPECT_TRUE(fs::exists(configs() / "phone.conf"));
}

TEST_F(NativeTest, CorruptRegistryIsRegenerated) {
    write_server();
    // Cut off in the middle, as an interrupted write would leave it. The add must go through all
    // the same, and the new registry holds just the client it knows about.
    dir_.write("clients/clients.json", "{\"half\": ");
    base::LogCapture logs;
    backend().add_client("phone");
    EXPECT_TRUE(logs.contains("clients.json is corrupt; regenerating it"));
    auto reg = tandrel::config::ojson::parse(read_file(configs() / "clients.json"));
    EXPECT_EQ(reg.size(), 1u);
    EXPECT_TRUE(reg.contains("phone"));
}

// clients.json is not parsed again while it is the file this process last
// wrote (its text is edited, or a parsed copy kept); a change by anyone else
// must still reach the next add and removal: another process replacing it, or
// an edit in place that keeps its size. With parsed copies kept, as the
// commands run, and without, as the agents run.
TEST_F(NativeTest, RegistryChangedOnDiskIsReadAgain) {
    struct KeepCopies {
        // The switch applies to the whole process, so the destructor turns it back on even when a
        // check ends the test early.
        KeepCopies(bool keep) { keep_parsed_files(keep); }
        ~KeepCopies() { keep_parsed_files(true); }
    };
    // All four combinations are run, because a replaced file and an edited one show different
    // traces, and the two modes remember the last written text in different ways.
    for (auto [in_place, keep] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
        SCOPED_TRACE(std::string(in_place ? "edited in place" : "replaced") + (keep ? ", copies kept" : ""));
        KeepCopies copies(keep);
        fs::remove_all(configs());
        write_server();
        NativeBackend b = backend();
        b.add_client("phone");
        fs::path path = configs() / "clients.json";
        auto reg = tandrel::config::ojson::parse(read_file(path));
        reg["phone"]["address"] = "10.8.0.9";  // as long as the address it replaces
        std::string text = reg.dump(2, ' ', true);
        // For the in-place case the time moves by one second, which is the trace left to notice.
        rewrite_elsewhere(path, text, in_place, std::chrono::seconds(1));
        b.add_client("laptop");
        auto after = tandrel::config::ojson::parse(read_file(path));
        EXPECT_EQ(after["phone"]["address"], "10.8.0.9");
        EXPECT_TRUE(after.contains("laptop"));
        // A removal after someone else's change keeps that change, even in a
        // text that is not as we write it (here a client written twice).
        reg = after;
        reg["laptop"]["created"] = "2001-01-01";
        // The dump's own opening brace is cut off and replaced by one followed by an extra "phone"
        // entry, so the name occurs twice. Removing just one occurrence from the text would leave
        // the other behind.
        rewrite_elsewhere(path, "{\n  \"phone\": 0," + reg.dump(2, ' ', true).substr(1), in_place,
                          std::chrono::seconds(2));
        b.remove_client("phone");
        reg.erase("phone");
        // The result must be the other writer's registry minus phone, in the usual layout, with
        // the foreign date 2001-01-01 still there.
        EXPECT_EQ(read_file(path), reg.dump(2, ' ', true));
    }
}

// The parsed server file is kept between calls; an edit by anyone else must
// reach the next add and listing even when it keeps the file's size and times.
TEST_F(NativeTest, ServerFileChangedOnDiskIsReadAgain) {
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "edited in place" : "replaced");
        fs::remove_all(configs());
        write_server();
        NativeBackend b = backend();
        EXPECT_EQ(b.add_client("phone").address, "10.8.0.2");
        std::string text = read_file(server_conf());
        // The replacements have the lengths of what they replace, 24, 15 and 13 characters, so the
        // file's size does not change.
        auto at = text.find("AllowedIPs = 10.8.0.2/32");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 24, "AllowedIPs = 10.8.0.3/32");
        text.replace(text.find("### begin phone"), 15, "### begin other");
        text.replace(text.find("### end phone"), 13, "### end other");
        // No shift is passed, so the in-place round also restores the modification time. Size,
        // time and file are then as before, and something beyond these must reveal the edit.
        rewrite_elsewhere(server_conf(), text, in_place);
        EXPECT_EQ(b.list_clients(), (std::vector<std::string>{"other"}));
        // The edit moved the peer to .3 and so freed .2. A backend working from its old copy would
        // still see .2 as taken and hand out .3 a second time.
        EXPECT_EQ(b.add_client("laptop").address, "10.8.0.2");
        WGConfig after = parse(read_file(server_conf()));
        ASSERT_TRUE(after.find_peer("other"));
        EXPECT_EQ(after.find_peer("other")->get("AllowedIPs"), "10.8.0.3/32");
        EXPECT_FALSE(after.find_peer("phone"));
    }
}

// `wg genkey` starts before the server file is read, and `wg pubkey` runs while
// the address is chosen; their failures still come in the order of the steps.
TEST_F(NativeTest, KeyFailuresKeepTheirPlaceAmongTheChecks) {
    struct Case {
        std::string failing;  // genkey or pubkey
        std::string server;   // empty: no server file
        std::string message;
    };
    const std::string key = "PrivateKey = " + kServerKey + "\n";
    const std::string full = "[Interface]\n" + key +
                             "Address = 10.8.0.1/30\n\n[Peer]\nPublicKey = a=\nAllowedIPs = 10.8.0.2/32\n";
    // The cases fix the order of the errors: missing file, missing server key, failed key
    // generation, full network. The /30 has no free address, so the fourth case shows that a
    // pubkey failure is reported before the full network, and the last one what remains when both
    // commands work.
    const Case cases[] = {
        {"genkey", "", "No existe la configuracion del servidor: " + server_conf().string()},
        {"genkey", "[Interface]\nAddress = 10.8.0.1/24\n", "El .conf del servidor no tiene 'PrivateKey'."},
        {"genkey", full, "No se pudieron generar las claves: wg genkey exited with 1: no entropy"},
        {"pubkey", full, "No se pudieron generar las claves: wg pubkey exited with 1: no entropy"},
        {"none", full, "No quedan direcciones libres en la red del servidor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing + ": " + c.message);
        // A new runner for each round, so the failing rule of one case does not reach the next.
        // With "none" the extra rule matches no command the backend sends.
        base::ScriptedRunner runner;
        wg_.install(runner, tools_("wg"));
        runner.on({tools_("wg"), c.failing}, RunResult{1, {}, "no entropy\n", false});
        fs::remove_all(dir_ / "wireguard");
        if (!c.server.empty()) dir_.write("wireguard/wg0.conf", c.server);
        auto before = snapshot();
        try {
            backend().add_client("phone");
            ADD_FAILURE() << "no failure";
        } catch (const WireGuardError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(snapshot(), before);
    }
}

// `wg set` runs while the client's own files are written; when one of them
// cannot be written the add fails, and the preshared key's file still goes.
TEST_F(NativeTest, ClientFileFailureAfterWgSetLeavesNoKeyFile) {
    write_server();
    wg_.running = true;
    // The folder has something inside it, so a file cannot be renamed over it and the write is
    // bound to fail.
    fs::create_directories(configs() / "phone.conf" / "in-the-way");  // a folder where the client file goes
    try {
        backend().add_client("phone");
        ADD_FAILURE() << "no failure";
    } catch (const WireGuardError& e) {
        EXPECT_NE(std::string(e.what()).find("No se pudo escribir"), std::string::npos) << e.what();
    }
    EXPECT_EQ(wg_calls(runner_, "set").size(), 1u);
    EXPECT_TRUE(tmp_is_empty()) << "temporary key file left behind";
    // The failure comes after the server file and the interface were changed, and these changes
    // are not taken back. The registry, checked below, was not written.
    EXPECT_TRUE(parse(read_file(server_conf())).find_peer("phone")) << "the client exists from the server file on";
    EXPECT_FALSE(fs::exists(configs() / "clients.json"));
}

TEST_F(NativeTest, ListingRemembersHandshakesAcrossRestarts) {
    write_server("\n[Peer]\nPublicKey = handmadekey=\nAllowedIPs = 10.8.0.9/32\n");
    NativeBackend b = backend();
    wg_.running = true;
    ClientRecord rec = b.add_client("phone");
    int64_t now = std::time(nullptr);
    // A handshake ten seconds old counts as connected, and 1536 bytes are exactly one and a half
    // KiB.
    wg_.peers[rec.public_key].handshake = now - 10;
    wg_.peers[rec.public_key].rx = 1536;
    wg_.peers[rec.public_key].endpoint = "10.200.0.2:41000";
    wg_.peers["handmadekey="] = {"10.8.0.9/32", 0, 0, 0, "(none)"};

    auto list = b.connected_clients();
    ASSERT_EQ(list.size(), 2u);
    // The dump is sorted by key and phone's key is random, so its row may come before or after the
    // hand-made one.
    auto phone = list[0]["Name"] == "phone" ? list[0] : list[1];
    auto hand = list[0]["Name"] == "phone" ? list[1] : list[0];
    EXPECT_EQ(phone["Remote IP"], "10.200.0.2:41000");
    EXPECT_EQ(phone["Virtual IP"], "10.8.0.2");
    EXPECT_EQ(phone["Bytes Received"], "1.5KiB");
    EXPECT_EQ(phone["Bytes Sent"], "0B");
    EXPECT_EQ(phone["Last Seen"], last_seen_text(now - 10));
    EXPECT_EQ(phone["connected"], true);
    // A peer without a name is shown by the first eight characters of its key: "handmadekey="
    // becomes "handmade".
    EXPECT_EQ(hand["Name"], "handmade");
    EXPECT_EQ(hand["Remote IP"], "-");
    EXPECT_EQ(hand["Last Seen"], "never");
    auto reg = tandrel::config::ojson::parse(read_file(configs() / "clients.json"));
    // The listing writes as well as reads: the time seen now is stored, and the checks below
    // depend on it.
    EXPECT_EQ(reg["phone"]["last_handshake"], now - 10);

    // The interface restarted: no live handshake, the remembered one shows.
    wg_.peers[rec.public_key].handshake = 0;
    list = b.connected_clients();
    phone = list[0]["Name"] == "phone" ? list[0] : list[1];
    EXPECT_EQ(phone["Last Seen"], last_seen_text(now - 10));
    // The two fields part here. The live handshake is 0 and decides that the client is not
    // connected, while the text for the user falls back on the remembered time.
    EXPECT_EQ(phone["Last Handshake"], 0);
    EXPECT_EQ(phone["connected"], false);

    // Stopped: the registry (which also learnt the hand-made peer), sorted,
    // with the remembered times.
    wg_.running = false;
    // Added while the tunnel is stopped and after phone, so its first place in the list shows the
    // sorting by name.
    b.add_client("alpha");
    list = b.connected_clients();
    ASSERT_EQ(list.size(), 3u) << list.dump();
    EXPECT_EQ(list[0]["Name"], "alpha");
    EXPECT_EQ(list[1]["Name"], "handmade");
    // The listing learnt this peer's handshake entry but no address, so there is none to show once
    // the interface is down.
    EXPECT_EQ(list[1]["Virtual IP"], "-");
    EXPECT_EQ(list[2]["Name"], "phone");
    EXPECT_EQ(list[2]["Virtual IP"], "10.8.0.2");
    EXPECT_EQ(list[2]["Last Seen"], last_seen_text(now - 10));
    EXPECT_EQ(list[2]["Bytes Received"], "0B");
    EXPECT_EQ(list[2]["connected"], false);
}

TEST(ClientStates, ConnectedMeansAtMost300Seconds) {
    const int64_t now = 1'800'000'000;
    std::string dump = "PRIV\tPUB\t51820\toff\n";
    // The limit itself still counts as connected; one second more does not.
    const int64_t ages[] = {300, 301};
    for (int64_t age : ages)
        dump += "key" + std::to_string(age) + "\tpsk\t1.2.3.4:5\t10.8.0.2/32,fd00::2/128\t" +
                std::to_string(now - age) + "\t\t\t25\n";
    // A line with too few fields must be skipped, which is why two rows are expected below and not
    // three.
    dump += "short\tline\n";
    // The registry remembers a later time than the dump shows for key300, so the later of the two
    // must win for the text and must not be overwritten by the older one.
    tandrel::config::ojson reg = {{"key300", {{"last_handshake", now}}}};
    bool changed = false;
    auto list = client_states(dump, {{"key301", "laptop"}}, reg, now, changed);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["Name"], "key300");
    EXPECT_EQ(list[0]["connected"], true);
    EXPECT_EQ(list[0]["Last Seen"], last_seen_text(now)) << "the later, remembered handshake";
    // Of the peer's two routes the first is shown, without its prefix length.
    EXPECT_EQ(list[0]["Virtual IP"], "10.8.0.2");
    EXPECT_EQ(list[1]["Name"], "laptop");
    EXPECT_EQ(list[1]["connected"], false);
    // The byte fields of the rows are empty, and an empty field counts as zero.
    EXPECT_EQ(list[1]["Bytes Received"], "0B");
    EXPECT_TRUE(changed);
    EXPECT_EQ(reg["laptop"]["last_handshake"], now - 301);
    EXPECT_EQ(reg["key300"]["last_handshake"], now);
}

// The registry keeps its order through a listing: known clients are updated
// where they stand, an unknown peer joins at the end, and the stopped listing is
// sorted by name with each client's own entry.
TEST(ClientStates, RegistryOrderKeptAndEachClientFindsItsEntry) {
    const int64_t now = 1'800'000'000;
    tandrel::config::ojson reg = tandrel::config::ojson::object();
    std::map<std::string, std::string> names;
    std::string dump = "PRIV\tPUB\t51820\toff\n";
    // Counting down gives the registry an order that differs from the alphabetical one, so an
    // unwanted sort would show. Odd numbers get a live handshake i seconds old, even ones none,
    // and all remember one from 1000 + i seconds ago.
    for (int i = 40; i > 0; --i) {
        std::string name = "c" + std::to_string(i);
        reg[name] = {{"address", "10.8.0." + std::to_string(i)}, {"last_handshake", now - 1000 - i}};
        names["key" + std::to_string(i)] = name;
        dump += "key" + std::to_string(i) + "\tpsk\t-\t10.8.0." + std::to_string(i) + "/32\t" +
                std::to_string(i % 2 ? now - i : 0) + "\t0\t0\t25\n";
    }
    dump += "stranger\tpsk\t-\t10.8.1.1/32\t" + std::to_string(now) + "\t0\t0\t25\n";
    bool changed = false;
    auto list = client_states(dump, names, reg, now, changed);
    ASSERT_EQ(list.size(), 41u);
    EXPECT_TRUE(changed);
    std::vector<std::string> order;
    for (auto it = reg.begin(); it != reg.end(); ++it) order.push_back(it.key());
    ASSERT_EQ(order.size(), 41u);
    EXPECT_EQ(order.front(), "c40");
    EXPECT_EQ(order[39], "c1");
    EXPECT_EQ(order.back(), "stranger");
    EXPECT_EQ(reg["c3"]["last_handshake"], now - 3) << "a live handshake newer than the remembered one";
    EXPECT_EQ(reg["c4"]["last_handshake"], now - 1004) << "no handshake: the remembered one stays";
    // Rows follow the dump, which starts at 40, so client 4 is at index 40 - 4 = 36.
    EXPECT_EQ(list[36]["Name"], "c4");
    EXPECT_EQ(list[36]["Last Seen"], last_seen_text(now - 1004));

    auto stopped = stopped_client_states(reg);
    ASSERT_EQ(stopped.size(), 41u);
    EXPECT_EQ(stopped[0]["Name"], "c1");
    EXPECT_EQ(stopped[0]["Virtual IP"], "10.8.0.1");
    // Names are compared as text, so c10 comes directly after c1 and before c2. The address beside
    // it shows that the entry moved along with its name.
    EXPECT_EQ(stopped[1]["Name"], "c10");
    EXPECT_EQ(stopped[1]["Virtual IP"], "10.8.0.10");
    EXPECT_EQ(stopped[40]["Name"], "stranger");
    EXPECT_EQ(stopped[40]["Virtual IP"], "-");
}

// A key counts only at the start of a peer line, never on the interface's
// line, inside another field or as the start of a longer key.
TEST(ClientStates, DumpHasAPeerLineForTheKey) {
    // The three peers end in the three ways a line can: with LF, with CR LF and with the end of
    // the text. The interface line holds KEY, which must not count as a peer.
    const std::string dump = "PRIV\tKEY\t51820\toff\nAAA\tpsk\t(none)\t10.8.0.2/32\t0\t0\t0\toff\nBBBB\r\nCC";
    struct Case {
        const char* key;
        bool listed;
    };
    const Case cases[] = {{"AAA", true}, {"BBBB", true}, {"CC", true}, {"KEY", false}, {"PRIV", false},
                          {"AA", false}, {"BBB", false}, {"psk", false}, {"C", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(dump_has_peer(dump, c.key), c.listed) << c.key;
    EXPECT_FALSE(dump_has_peer("", "AAA"));
    // A key on the first line is in the interface's place, so it is not found even though it
    // starts the line.
    EXPECT_FALSE(dump_has_peer("AAA\tx\n", "AAA"));
    EXPECT_TRUE(dump_has_peer("i\nAAA\r", "AAA"));
}

TEST(ClientStates, HumanBytesAndLastSeenForms) {
    struct Case {
        uint64_t n;
        const char* text;
    };
    // Each unit starts at exactly 1024 of the one before, so 1023 is still plain bytes. TiB is the
    // largest unit, and 2048 of them are not turned into anything bigger.
    const Case cases[] = {{0, "0B"},
                          {1023, "1023B"},
                          {1024, "1.0KiB"},
                          {1536, "1.5KiB"},
                          {1048576, "1.0MiB"},
                          {1099511627776ULL, "1.0TiB"},
                          {1099511627776ULL * 2048, "2048.0TiB"}};
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.n), c.text) << c.n;

    ScopedEnv tz("TZ", "UTC");
    // Makes the C library take over the time zone just set; the texts below would otherwise depend
    // on the machine's zone.
    tzset();
    EXPECT_EQ(last_seen_text(0), "never");
    EXPECT_EQ(last_seen_text(1'700'000'000), "Nov 14 2023 - 22:13:20");
    EXPECT_EQ(last_seen_text(1'704'153'600), "Jan 02 2024 - 00:00:00");
}

TEST_F(NativeTest, RoutesAreRepairedOnlyWhileRunning) {
    write_server(
        "\n[Peer]\nPublicKey = a=\nAllowedIPs = 10.8.0.2/32\n"
        "\n[Peer]\nPublicKey = b=\nAllowedIPs = \n");
    NativeBackend b = backend();
    EXPECT_EQ(b.asegurar_rutas(), 0);
    wg_.running = true;
    EXPECT_EQ(b.asegurar_rutas(), 1);
    base::ScopedPlatform mac("Darwin");
    tools_.add("route");
    runner_.on({tools_("route")}, RunResult{0, {}, {}, false});
    runner_.clear_calls();
    EXPECT_EQ(b.asegurar_rutas(), 1);
    int routes = 0;
    // The comparison gives 0 or 1, so the sum is the number of commands that ran the route
    // program.
    for (const auto& c : runner_.calls()) routes += c[0] == tools_("route");
    EXPECT_EQ(routes, 1);
}

TEST_F(NativeTest, ConcurrentAddsInOneProcessGetDistinctAddresses) {
    write_server();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t] {
            // The threads share no backend object, so whatever keeps them apart must work across
            // objects. If it did not, two of them could read the same file and choose the same
            // address.
            NativeBackend b = backend();  // a new object per caller, as get_backend gives
            for (int i = 0; i < 8; ++i) b.add_client("c" + std::to_string(t) + "_" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    WGConfig cfg = parse(read_file(server_conf()));
    std::set<std::string> addresses;
    for (const auto& p : cfg.peers) addresses.insert(p.get("AllowedIPs", ""));
    EXPECT_EQ(cfg.peers.size(), 48u);
    // Six threads with eight clients each make 48. Equal counts of peers and addresses show that
    // no add was lost and none took an address already given; the /24 has room for all.
    EXPECT_EQ(addresses.size(), 48u);
    EXPECT_EQ(tandrel::config::ojson::parse(read_file(configs() / "clients.json")).size(), 48u);
}

TEST_F(NativeTest, ConcurrentAddsFromSeveralProcessesAreSerialisedByTheLockFile) {
    write_server();
    // Keys computed in-process: the scripted runner does not cross fork().
    FakeTools no_wg({});
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child reports through its exit code, since a failed check recorded in the child
            // would not reach the parent's test result.
            int rc = 0;
            try {
                NativeBackend b = backend();
                for (int i = 0; i < 10; ++i) b.add_client("p" + std::to_string(p) + "_" + std::to_string(i));
            } catch (...) {
                // Everything is caught, so no exception can climb into the child's copy of the
                // test framework. The _exit below also skips destructors; the child's copy of the
                // fixture would otherwise clean up the folder the other processes are using.
                rc = 1;
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Reading the code makes sense only for a child that ended by itself, so a child killed by
        // a signal counts as a failure here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    WGConfig cfg = parse(read_file(server_conf()));
    std::set<std::string> addresses;
    for (const auto& p : cfg.peers) addresses.insert(p.get("AllowedIPs", ""));
    EXPECT_EQ(cfg.peers.size(), 40u);
    EXPECT_EQ(addresses.size(), 40u);
    EXPECT_EQ(tandrel::config::ojson::parse(read_file(configs() / "clients.json")).size(), 40u);
}

// The three files as they are after adds and a removal, byte for byte, across
// the settings that shape them: other programs (wg-quick, the clients' apps,
// older versions of this one) read them.
TEST_F(NativeTest, WrittenFilesByteForByte) {
    using tandrel::config::ojson;
    // The first group of fields is what goes into the backend, the last five are the lines
    // expected in the client file. The MTU line carries its own line break, so an empty string
    // leaves no blank line.
    struct Case {
        const char* what;
        ojson wireguard;
        std::optional<std::string> endpoint;  // the relay's, when it carries the clients
        std::optional<int> mtu;
        int days;
        std::string interface_lines;  // beyond the key, address and port
        std::string endpoint_line;
        std::string dns_line, mtu_line, allowed_line, keepalive_line;
    } cases[] = {
        {"direct", ojson::object(), std::nullopt, std::nullopt, 365, "", "vpn.test:51999", "1.1.1.1, 8.8.8.8", "",
         "0.0.0.0/0, ::/0", "25"},
        {"relay with its MTU", ojson::object(), "relay.test:40001", 1340, 30, "", "relay.test:40001",
         "1.1.1.1, 8.8.8.8", "MTU = 1340\n", "0.0.0.0/0, ::/0", "25"},
        {"relay without an MTU", ojson::object(), "relay.test:40001", 0, 365, "", "relay.test:40001",
         "1.1.1.1, 8.8.8.8", "", "0.0.0.0/0, ::/0", "25"},
        {"own DNS, routes and keepalive, no expiry",
         {{"dns", "10.8.0.1"}, {"client_allowed_ips", "10.8.0.0/24, 192.168.1.0/24"}, {"keepalive", "15"}},
         std::nullopt, std::nullopt, 0, "PostUp = echo up\nPostDown = echo down\n", "vpn.test:51999", "10.8.0.1",
         "", "10.8.0.0/24, 192.168.1.0/24", "15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(configs());
        write_server("\n[Peer]\nPublicKey = handmade=\nAllowedIPs = 10.8.0.2/32\n", c.interface_lines);
        NativeBackend b{settings(c.wireguard)};
        b.set_client_endpoint_override(c.endpoint);
        b.set_client_mtu_override(c.mtu);
        ClientRecord first = b.add_client("first", c.days);
        ClientRecord second = b.add_client("second", c.days);

        WGConfig server = parse(read_file(server_conf()));
        // The random preshared key is taken from the server file and then expected in the client
        // file, which ties the two together.
        auto psk = [&](const char* name) { return *server.find_peer(std::string(name))->get("PresharedKey"); };
        // The part that must survive untouched: the interface section, including hook lines in
        // their place, and the hand-made peer, which gets no markers because it has no name.
        std::string head = "[Interface]\nPrivateKey = " + kServerKey + "\nAddress = 10.8.0.1/24\nListenPort = 51999\n" +
                           c.interface_lines + "\n[Peer]\nPublicKey = handmade=\nAllowedIPs = 10.8.0.2/32\n";
        auto server_peer = [&](const ClientRecord& r) {
            return "\n### begin " + r.name + "\n[Peer]\nPublicKey = " + r.public_key + "\nPresharedKey = " +
                   psk(r.name.c_str()) + "\nAllowedIPs = " + r.address + "/32\n### end " + r.name + "\n";
        };
        // Blocks are appended in the order of the adds, each with its blank line in front. The
        // hand-made peer holds .2, so the clients get .3 and .4.
        EXPECT_EQ(read_file(server_conf()), head + server_peer(first) + server_peer(second));
        EXPECT_EQ(first.address, "10.8.0.3");
        EXPECT_EQ(second.address, "10.8.0.4");

        for (const ClientRecord* r : {&first, &second}) {
            std::string text = read_file(configs() / (r->name + ".conf"));
            std::string private_key = parse(text).get("PrivateKey", "");
            EXPECT_EQ(x25519_public_key(private_key), r->public_key);
            EXPECT_EQ(text, "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + r->address +
                                "/24\nDNS = " + c.dns_line + "\n" + c.mtu_line +
                                "\n[Peer]\nPublicKey = " + x25519_public_key(kServerKey) +
                                "\nPresharedKey = " + psk(r->name.c_str()) + "\nEndpoint = " + c.endpoint_line +
                                "\nAllowedIPs = " + c.allowed_line + "\nPersistentKeepalive = " + c.keepalive_line +
                                "\n");
        }

        auto entry = [&](const ClientRecord& r) {
            // A client without expiry has a bare null, not an empty string or a missing field.
            std::string expires = r.expires ? "\"" + *r.expires + "\"" : "null";
            return "  \"" + r.name + "\": {\n    \"public_key\": \"" + r.public_key + "\",\n    \"address\": \"" +
                   r.address + "\",\n    \"created\": \"" + r.created + "\",\n    \"expires\": " + expires + "\n  }";
        };
        EXPECT_EQ(first.expires.has_value(), c.days != 0);
        // There is no line break after the last brace, and the entries stand in the order they
        // were added, not sorted.
        EXPECT_EQ(read_file(configs() / "clients.json"), "{\n" + entry(first) + ",\n" + entry(second) + "\n}");

        EXPECT_TRUE(b.remove_client("first"));
        EXPECT_EQ(read_file(server_conf()), head + server_peer(second));
        EXPECT_EQ(read_file(configs() / "clients.json"), "{\n" + entry(second) + "\n}");
        EXPECT_FALSE(fs::exists(configs() / "first.conf"));
        EXPECT_TRUE(b.remove_client("second"));
        // With both clients gone the server file is back to its first bytes, so adds and removals
        // leave no blank lines behind.
        EXPECT_EQ(read_file(server_conf()), head);
        // The empty registry stays as a file with an empty object; it is not deleted.
        EXPECT_EQ(read_file(configs() / "clients.json"), "{}");
    }
}
