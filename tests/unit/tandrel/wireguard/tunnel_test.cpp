/*
 * Checks how the tunnel functions read WireGuard's state and which commands they run to change it,
 * without running real tools. In most tests a FakeTools folder decides which programs can be
 * found, a ScriptedRunner gives the prepared result for each command, and the test then inspects
 * the recorded calls, the log or the TunnelError text. ScopedPlatform selects the Windows, macOS
 * or Linux branch for as long as it lives. The handshake and wait checks pass the time or the
 * timeout in themselves. The last test opens real sockets in /var/run/wireguard and is skipped
 * where it cannot.
 */
#include "tandrel/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "tools.h"

using namespace ovrin;
using namespace ovrin::tandrel::wireguard;
using base::RunResult;
using ovrin::testing::FakeTools;
using ovrin::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Filled by position: exit code, standard output, error text, and a last flag that stays false in
// both helpers.
RunResult ok(std::string out = {}) { return RunResult{0, std::move(out), {}, false}; }
RunResult failed(int code, std::string err = {}) { return RunResult{code, {}, std::move(err), false}; }

// Text in the tab-separated form of "wg show <interface> dump": one line for the interface, then
// one per peer with key, preshared key, endpoint, allowed addresses, last handshake in epoch
// seconds, bytes received, bytes sent and keepalive. The parser goes by position, so the order of
// the fields matters.
std::string dump_line(const std::string& endpoint, int64_t hs, int64_t rx, int64_t tx) {
    return "PRIV\tPUB\t51820\toff\n"
           "peerkey=\tpsk=\t" + endpoint + "\t10.9.0.1/32\t" + std::to_string(hs) + "\t" + std::to_string(rx) +
           "\t" + std::to_string(tx) + "\t25\n";
}

}  // namespace

TEST(TunnelHandshake, OnlineMeansUnder180Seconds) {
    const int64_t now = 1'800'000'000;
    struct Case {
        int64_t hs;
        bool online;
    };
    // The limit is exclusive: 179 seconds old is online, 180 is not. A handshake of 0 means there
    // has never been one and reads as offline, not as a very old time.
    for (Case c : {Case{0, false}, Case{now - 179, true}, Case{now - 180, false}, Case{now, true}}) {
        auto h = tunnel::handshake_from_dump(dump_line("1.2.3.4:51820", c.hs, 10, 20), now);
        EXPECT_TRUE(h.readable);
        EXPECT_EQ(h.online, c.online) << c.hs;
        EXPECT_EQ(h.last_handshake, c.hs);
    }
    // "(none)" is what wg prints for a peer whose address is unknown. It must become an empty
    // endpoint, and null in the JSON, while the counters on the same line are still read.
    auto h = tunnel::handshake_from_dump(dump_line("(none)", 0, 5, 6), now);
    EXPECT_FALSE(h.endpoint);
    EXPECT_EQ(h.rx, 5);
    EXPECT_EQ(h.tx, 6);
    EXPECT_EQ(h.to_json().dump(),
              R"({"online":false,"last_handshake":0,"endpoint":null,"rx":5,"tx":6})");
}

TEST(TunnelHandshake, UnreadableStatesAreOffline) {
    // No output at all, an interface line without a peer, and a peer line with too few fields.
    const char* dumps[] = {"", "PRIV\tPUB\t51820\toff\n", "PRIV\tPUB\t51820\toff\nshort\tline\n"};
    for (const char* d : dumps) {
        auto h = tunnel::handshake_from_dump(d, 100);
        EXPECT_FALSE(h.readable);
        // An unreadable state leaves the other keys out instead of giving zeros that would look
        // like real readings.
        EXPECT_EQ(h.to_json().dump(), R"({"online":false})");
    }
    // With an empty folder as PATH, wg cannot be found; that gives the offline answer and no
    // exception.
    FakeTools none({});
    EXPECT_EQ(tunnel::handshake("wg-relay").to_json().dump(), R"({"online":false})");
    EXPECT_FALSE(tunnel::is_up("wg-relay"));

    FakeTools tools({"wg"});
    base::ScriptedRunner runner;
    runner.on({tools("wg"), "show", "wg-relay", "dump"}, failed(1, "Protocol not supported"));
    EXPECT_FALSE(tunnel::handshake("wg-relay").readable);
    // The same command is scripted a second time and the newer answer has to win, so one runner
    // can play a failure followed by a recovery.
    runner.on({tools("wg"), "show", "wg-relay", "dump"}, ok(dump_line("9.9.9.9:1", 0, 1, 2)));
    EXPECT_EQ(tunnel::handshake("wg-relay").endpoint, "9.9.9.9:1");
}

TEST(TunnelUp, LinuxRunsWgQuickOnlyWhenDown) {
    TempDir d;
    fs::path conf = d.write("wg-relay.conf", "[Interface]\n");
    FakeTools tools({"wg", "wg-quick"});
    base::ScriptedRunner runner;
    // A successful "wg show" means the interface is up, so this one query is the only call
    // expected and wg-quick must not follow.
    runner.on({tools("wg"), "show", "wg-relay"}, ok());
    tunnel::up(conf, "wg-relay");
    EXPECT_EQ(runner.calls().size(), 1u) << "an interface that is up is left alone";

    runner.on({tools("wg"), "show", "wg-relay"}, failed(1));
    // Only the first words of the command are scripted; the real call also carries the path of the
    // configuration. The blanks around the error text are there to prove that they are trimmed
    // from the message.
    runner.on({tools("wg-quick"), "up"}, failed(1, "  RTNETLINK answers: Operation not permitted \n"));
    try {
        tunnel::up(conf, "wg-relay");
        FAIL();
    } catch (const tunnel::TunnelError& e) {
        EXPECT_EQ(std::string(e.what()),
                  tools("wg-quick") + " up " + conf.string() + ": RTNETLINK answers: Operation not permitted");
    }
    EXPECT_THROW(tunnel::up(d / "missing.conf", "wg-relay"), tunnel::TunnelError);
    // No FAIL() is needed here, since the line above has already checked that this same call
    // throws; this one only reads the message.
    try {
        tunnel::up(d / "missing.conf", "wg-relay");
    } catch (const tunnel::TunnelError& e) {
        EXPECT_EQ(std::string(e.what()), "no existe " + (d / "missing.conf").string());
    }
}

TEST(TunnelUp, MissingToolsAreReportedOrIgnored) {
    TempDir d;
    fs::path conf = d.write("wg-relay.conf", "[Interface]\n");
    FakeTools none({});
    base::ScriptedRunner runner;
    try {
        tunnel::up(conf, "wg-relay");
        FAIL();
    } catch (const tunnel::TunnelError& e) {
        EXPECT_STREQ(e.what(), "wg-quick no está instalado (wireguard-tools).");
    }
    tunnel::down("wg-relay", conf);  // nothing to run, nothing thrown
    {
        // Windows applies only inside this block. There up() looks for a different program and so
        // reports a different missing tool.
        base::ScopedPlatform windows("Windows");
        fs::path wconf = d.write("wg-server.conf", "[Interface]\n");
        try {
            tunnel::up(wconf, "wg-server");
            FAIL();
        } catch (const tunnel::TunnelError& e) {
            EXPECT_STREQ(e.what(), "WireGuard for Windows no está instalado.");
        }
        tunnel::down("wg-server");
    }
    // Covers both platforms: a missing tool is noticed before any command is tried, by up() and by
    // down().
    EXPECT_TRUE(runner.calls().empty());
}

TEST(TunnelWindows, FileMustBeNamedAfterTheInterface) {
    base::ScopedPlatform windows("Windows");
    TempDir d;
    // WireGuard for Windows names the tunnel after the file, so installing relay.conf would create
    // a tunnel "relay" that nobody looking for wg-relay would find. The name is therefore checked
    // before any command runs.
    fs::path conf = d.write("relay.conf", "[Interface]\n");
    FakeTools tools({"wg", "wireguard"});
    base::ScriptedRunner runner;
    try {
        tunnel::up(conf, "wg-relay");
        FAIL();
    } catch (const tunnel::TunnelError& e) {
        EXPECT_STREQ(e.what(), "el fichero debe llamarse wg-relay.conf");
    }
    EXPECT_TRUE(runner.calls().empty());
}

TEST(TunnelWindows, UpWaitsForTheTunnelAndRestartWaitsForTheOldService) {
    base::ScopedPlatform windows("Windows");
    TempDir d;
    fs::path conf = d.write("wg-relay.conf", "[Interface]\n");
    FakeTools tools({"wg", "wireguard"});
    base::ScriptedRunner runner;
    // Counters that let the scripted answers change from one poll to the next.
    std::atomic<int> shows{0}, queries{0};
    // Down at first; up from the second look after the install.
    runner.on({tools("wg"), "show", "wg-relay"}, [&](const base::Command&) {
        // Looks one and two fail and the third succeeds, so up() has to keep polling after the
        // install.
        return ++shows >= 3 ? ok() : failed(1);
    });
    runner.on({"sc", "query", "WireGuardTunnel$wg-relay"}, [&](const base::Command&) {
        // The first query still finds the old service; the second fails with 1060, the Windows
        // code for a service that does not exist.
        return ++queries >= 2 ? failed(1060) : ok();
    });
    runner.on({tools("wireguard")}, ok());
    tunnel::restart(conf, "wg-relay");

    std::vector<std::string> order;
    for (const auto& c : runner.calls()) {
        if (c[0] == tools("wireguard")) order.push_back(c[1]);
        if (c[0] == "sc") order.push_back("sc");
    }
    // Both queries must fall between the removal and the install: restart() may not install while
    // the old service is still registered. The "wg show" calls are left out of this list and only
    // counted below.
    EXPECT_EQ(order, (std::vector<std::string>{"/uninstalltunnelservice", "sc", "sc", "/installtunnelservice"}));
    EXPECT_GE(shows.load(), 3);
}

TEST(TunnelMac, RoutesPerDestinationAndQuietWhenAlreadyThere) {
    base::ScopedPlatform mac("Darwin");
    FakeTools tools({"route"});
    base::ScriptedRunner runner;
    base::LogCapture logs;
    // "File exists" means the route is already there, so this failure must not be logged as a
    // problem.
    runner.on({tools("route"), "-q", "-n", "add", "-inet"}, failed(1, "route: writing to routing socket: File exists"));
    runner.on({tools("route"), "-q", "-n", "add", "-inet6"}, ok());
    // The list has blanks around it and an empty item in the middle; two addresses remain, hence
    // two calls.
    tunnel::add_routes("wg0", " 10.8.0.2/32, ,fd00::2/128 ");
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{tools("route"), "-q", "-n", "add", "-inet", "10.8.0.2/32",
                                                  "-interface", "wg0"}));
    EXPECT_EQ(calls[1][4], "-inet6");
    EXPECT_FALSE(logs.contains("could not add route"));
    EXPECT_TRUE(logs.contains("route add: fd00::2/128 via wg0"));
    // The environment lets wg-quick find Homebrew's tools.
    EXPECT_EQ(runner.commands()[0].env.at("PATH").rfind("/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:", 0), 0u);

    // A failed delete is logged and not thrown, so the caller can go on taking the tunnel down.
    runner.on({tools("route"), "-q", "-n", "delete"}, failed(1, "route: bad address"));
    tunnel::del_routes("wg0", "10.8.0.2/32");
    EXPECT_TRUE(logs.contains("could not delete route for 10.8.0.2/32 via wg0: route: bad address"));

    // Forgets the earlier calls, so the last check sees only a blank list on macOS and a real one
    // on Linux; neither may run anything.
    runner.clear_calls();
    tunnel::add_routes("wg0", "  ");
    base::ScopedPlatform linux_("Linux");
    tunnel::add_routes("wg0", "10.8.0.2/32");
    EXPECT_TRUE(runner.calls().empty());
}

TEST(TunnelMac, RealInterfaceComesFromWgQuicksNameFile) {
    TempDir run;
    run.write("wg0.name", "utun7\n");
    // A name file with nothing but blanks counts like the absent wg2.name: the interface keeps its
    // own name.
    run.write("wg1.name", "  \n");
    EXPECT_EQ(tunnel::real_interface("wg0", run.path()), "wg0") << "only macOS translates";
    base::ScopedPlatform mac("Darwin");
    EXPECT_EQ(tunnel::real_interface("wg0", run.path()), "utun7");
    EXPECT_EQ(tunnel::real_interface("wg1", run.path()), "wg1");
    EXPECT_EQ(tunnel::real_interface("wg2", run.path()), "wg2");
}

TEST(TunnelWait, SoftTimeoutLogsHardTimeoutThrows) {
    base::LogCapture logs;
    int tries = 0;
    // A condition that throws counts as not met yet and is tried again, here every 0.05 seconds
    // for up to one second. The return after the throw gives the lambda its bool result type.
    EXPECT_FALSE(tunnel::wait_for([&] { ++tries; throw std::runtime_error("boom"); return true; }, 1.0, "x", true,
                                  0.05));
    EXPECT_GE(tries, 2);
    EXPECT_TRUE(logs.contains("timed out waiting for x; continuing"));
    try {
        // With the soft flag false the same timeout becomes a TunnelError, whose message ends with
        // the description passed in.
        tunnel::wait_for([] { return false; }, 0.1, "que wg0 levante", false, 0.05);
        FAIL();
    } catch (const tunnel::TunnelError& e) {
        EXPECT_STREQ(e.what(), "se agotó la espera de que wg0 levante");
    }
    EXPECT_TRUE(tunnel::wait_for([] { return true; }, 0.1, "x", false));
}

namespace {

// A listening control socket in wireguard-go's folder, as a userspace tunnel has.
class UapiSocket {
public:
    explicit UapiSocket(const std::string& name) : path_("/var/run/wireguard/" + name + ".sock") {
        std::error_code ec;
        // Errors are not reported here: if the folder cannot be made, bind fails and ok() tells
        // the test to skip.
        fs::create_directories(path_.parent_path(), ec);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; addr starts zeroed, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~UapiSocket() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        // Removes the file only if this object created it. When bind fails because the path is
        // taken, the socket there belongs to someone else.
        if (ok_) fs::remove(path_, ec);
    }
    bool ok() const { return ok_; }

private:
    fs::path path_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

// Another network namespace's tunnel of the same name (a relay tunnel in a
// container) has its socket in the same folder: it must not read as ours.
TEST(TunnelUp, ASocketWithoutItsInterfaceHereIsAnotherNamespaces) {
    // The process id keeps parallel runs apart, and the remainder keeps the name within the 15
    // characters Linux allows: 1234567 gives "ovt34567x".
    std::string foreign = "ovt" + std::to_string(::getpid() % 100000) + "x";
    UapiSocket theirs(foreign);
    UapiSocket here("lo");  // an interface every namespace has
    if (!theirs.ok() || !here.ok()) GTEST_SKIP() << "needs to write /var/run/wireguard";
    FakeTools tools({"wg"});
    base::ScriptedRunner runner;
    // wg would answer for the foreign name in both forms, so only the check for a local interface
    // can make the results below negative.
    runner.on({tools("wg"), "show", foreign, "dump"}, ok(dump_line("9.9.9.9:1", 0, 1, 2)));
    runner.on({tools("wg"), "show", foreign}, ok());
    EXPECT_FALSE(tunnel::is_up(foreign));
    EXPECT_FALSE(tunnel::handshake(foreign).readable) << "wg would read the other namespace's tunnel";
    // The counterpart: a socket whose interface does exist here counts as up, with no wg answer
    // scripted for it.
    EXPECT_TRUE(tunnel::is_up("lo"));
}
