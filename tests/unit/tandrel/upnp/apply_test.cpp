/*
 * Tests how apply_ports and release_ports turn a YAML list of ports into calls on a router. The
 * fixture writes the YAML to a temporary file and passes it on with this machine's address and an
 * in-memory router. That router keeps its mappings, logs the calls that matter and throws
 * UpnpError where a real one would refuse, so a test can compare the returned lists with what was
 * asked of the router and what is left on it. Where no router is passed, the code under test looks
 * for one itself and finds none.
 */
#include "tandrel/upnp/upnp.h"

#include "base/log.h"
#include "lib/testutil.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace ovrin::tandrel::upnp {
namespace {

using testing::TempDir;

const std::string ME = "192.168.77.10";
const std::string OTHER = "192.168.77.20";

// A router in memory that answers like miniupnpd does.
class FakeRouter : public IgdService {
public:
    struct Mapping {
        std::string client;
        int internal;
        std::string desc;
        int lease;
    };
    // Which leases the router takes: OnlyPermanent refuses a non-zero lease with 725, OnlyTimed
    // refuses lease 0 with 402.
    enum class Leases { Any, OnlyPermanent, OnlyTimed };

    // Keyed by external port and protocol. The protocol is compared as text, so "udp" and "UDP"
    // would be two different mappings.
    std::map<std::pair<int, std::string>, Mapping> mappings;
    std::vector<std::string> calls;
    Leases leases = Leases::Any;
    bool may_delete_others = true;  // false: secure mode, deleting another host's mapping is 606

    std::string service_type() const override { return "urn:schemas-upnp-org:service:WANIPConnection:1"; }
    std::string control_url() const override { return "http://fake/ctl"; }

    void add_port_mapping(int ext, const std::string& proto, int internal, const std::string& client,
                          const std::string& desc, int lease) override {
        // Logged before any check, so refused calls appear in calls too.
        calls.push_back("add " + std::to_string(ext) + " " + proto + " " + std::to_string(internal) + " " +
                        client + " '" + desc + "' " + std::to_string(lease));
        if (leases == Leases::OnlyPermanent && lease != 0) throw UpnpError(725, "725 OnlyPermanentLeasesSupported");
        if (leases == Leases::OnlyTimed && lease == 0) throw UpnpError(402, "402 Invalid Args");
        // The same client may add its mapping again, which overwrites it; a mapping held by
        // another client gives 718, the error that starts a takeover.
        auto it = mappings.find({ext, proto});
        if (it != mappings.end() && it->second.client != client) throw UpnpError(718, "718 ConflictInMappingEntry");
        mappings[{ext, proto}] = {client, internal, desc, lease};
    }
    void delete_port_mapping(int ext, const std::string& proto) override {
        calls.push_back("delete " + std::to_string(ext) + " " + proto);
        auto it = mappings.find({ext, proto});
        // A missing mapping is 714 even in secure mode; ownership is looked at only once the entry
        // exists.
        if (it == mappings.end()) throw UpnpError(714, "714 NoSuchEntryInArray");
        if (!may_delete_others && it->second.client != ME) throw UpnpError(606, "606 Action not authorized");
        mappings.erase(it);
    }
    // Gives back the client's address alone, which is enough to tell whose mapping it is.
    std::string get_specific_port_mapping_entry(int ext, const std::string& proto) override {
        calls.push_back("get " + std::to_string(ext) + " " + proto);
        auto it = mappings.find({ext, proto});
        if (it == mappings.end()) throw UpnpError(714, "714 NoSuchEntryInArray");
        return it->second.client;
    }
    std::string get_external_ip_address() override { return "11.0.0.2"; }
};

// GoogleTest builds a new fixture for each test, so mappings and calls do not carry over from one
// test to the next.
class Apply : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
    // Nothing listens at the root URL: "no router", without any search on the network.
    config::Settings settings{ojson{
        {"upnp", {{"root_url", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/rootDesc.xml"}}},
        {"network", {{"probe_host", "127.0.0.1"}}}}};

    // The router member is read at each call, so a test may change or replace it beforehand.
    ApplyResult apply(const std::string& yaml) { return apply_ports(settings, dir.write("p.yaml", yaml), ME, router); }
    ReleaseResult release(const std::string& yaml) {
        return release_ports(settings, dir.write("p.yaml", yaml), ME, router);
    }
};

// The protocol is in lower case here while the expected calls and results say UDP: the code under
// test has to convert it.
const char* VPN =
    "- Name: VPN\n  Protocol: udp\n  ExternalPort: 51820\n  Active: true\n  Description: Vpn server\n"
    "  NewLeaseDuration: 130\n";

TEST_F(Apply, MapsActiveEntryToThisMachine) {
    auto r = apply(VPN);
    EXPECT_EQ(r.to_json(), (ojson{{"router", true},
                                  {"opened", {"VPN UDP/51820"}},
                                  {"closed", ojson::array()},
                                  {"errors", ojson::array()}}));
    // Comparing the whole log also shows that a free port takes one call, with no lookup or
    // deletion before it.
    EXPECT_EQ(router->calls, std::vector<std::string>{"add 51820 UDP 51820 192.168.77.10 'Vpn server' 130"});
}

TEST_F(Apply, FillsDefaultsFromTheEntry) {
    // What an entry leaves out is filled in: the protocol becomes TCP, the lease 0, and a missing
    // or zero InternalPort takes the external port, so '8080' with InternalPort 0 maps 8080 to
    // 8080. The description falls back to the name, then to "?". A port in quotes is accepted, and
    // InternalClient replaces this machine's address.
    struct Case {
        const char* yaml;
        const char* call;
    } cases[] = {
        {"- Name: SSH\n  ExternalPort: 2222\n  InternalPort: 22\n  Active: true\n", "add 2222 TCP 22 192.168.77.10 'SSH' 0"},
        {"- Description: web\n  ExternalPort: '8080'\n  InternalPort: 0\n  Active: true\n",
         "add 8080 TCP 8080 192.168.77.10 'web' 0"},
        {"- ExternalPort: 81\n  Active: true\n  InternalClient: 192.168.77.30\n", "add 81 TCP 81 192.168.77.30 '?' 0"},
    };
    for (const auto& c : cases) {
        // Only the log is cleared. The mappings stay, which does no harm as each row uses another
        // port.
        router->calls.clear();
        auto r = apply(c.yaml);
        EXPECT_TRUE(r.errors.empty()) << c.yaml << r.to_json().dump();
        ASSERT_EQ(router->calls.size(), 1u) << c.yaml;
        EXPECT_EQ(router->calls[0], c.call);
    }
}

// A file without entries is no failure: the router is still reported as found.
TEST_F(Apply, EmptyFileWithRouterGivesEmptyLists) {
    auto r = apply("");
    EXPECT_TRUE(r.router);
    EXPECT_TRUE(r.opened.empty() && r.closed.empty() && r.errors.empty());
}

TEST_F(Apply, TakesOverAPortHeldByAnotherMachine) {
    router->mappings[{51820, "UDP"}] = {OTHER, 51820, "old", 0};
    auto r = apply(VPN);
    EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
    EXPECT_EQ(router->mappings[std::make_pair(51820, std::string("UDP"))].client, ME);
    // The first add is refused with 718, the old mapping is deleted, and the same add is repeated.
    EXPECT_EQ(router->calls, (std::vector<std::string>{"add 51820 UDP 51820 192.168.77.10 'Vpn server' 130",
                                                       "delete 51820 UDP",
                                                       "add 51820 UDP 51820 192.168.77.10 'Vpn server' 130"}));
}

TEST_F(Apply, TakeOverRefusedBySecureRouterIsAnError) {
    router->mappings[{51820, "UDP"}] = {OTHER, 51820, "old", 0};
    router->may_delete_others = false;
    auto r = apply(VPN);
    EXPECT_TRUE(r.opened.empty());
    // The error reported is the 606 from the deletion, not the 718 that led to it, and the other
    // machine keeps its mapping.
    EXPECT_EQ(r.errors, std::vector<std::string>{"VPN: 606 Action not authorized"});
    EXPECT_EQ(router->mappings[std::make_pair(51820, std::string("UDP"))].client, OTHER);
}

TEST_F(Apply, LeasePolicies) {
    struct Case {
        FakeRouter::Leases leases;
        const char* lease;
        bool opened;
        // The leases of the add calls in order. A timed lease refused with 725 is tried again as
        // permanent, giving {130, 0}; there is no retry the other way, so lease 0 on an OnlyTimed
        // router ends in an error after one call.
        std::vector<int> leases_asked;
    } cases[] = {
        {FakeRouter::Leases::OnlyPermanent, "130", true, {130, 0}},
        {FakeRouter::Leases::OnlyTimed, "0", false, {0}},
        {FakeRouter::Leases::OnlyTimed, "130", true, {130}},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        router->leases = c.leases;
        auto r = apply(std::string("- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n"
                                   "  NewLeaseDuration: ") + c.lease + "\n");
        EXPECT_EQ(!r.opened.empty(), c.opened) << c.lease;
        EXPECT_EQ(r.errors.empty(), c.opened) << r.to_json().dump();
        std::vector<int> asked;
        // The lease is the last word of an add entry. A delete entry ends in the protocol, on
        // which stoi would throw, so this also requires that nothing but adds was called.
        for (const auto& call : router->calls) asked.push_back(std::stoi(call.substr(call.rfind(' ') + 1)));
        EXPECT_EQ(asked, c.leases_asked) << c.lease;
    }
}

TEST_F(Apply, InactiveEntriesAreClosedOnlyWhenMapped) {
    router->mappings[{22, "TCP"}] = {ME, 22, "ssh", 0};
    // SSH has no Active field and is treated as inactive, like WEB with its explicit false. Port
    // 80 was never mapped, so WEB shows up neither in closed nor in errors.
    auto r = apply("- Name: SSH\n  ExternalPort: 22\n- Name: WEB\n  ExternalPort: 80\n  Active: false\n");
    EXPECT_EQ(r.closed, std::vector<std::string>{"SSH TCP/22"});
    EXPECT_TRUE(r.errors.empty()) << "a missing mapping is not an error";
    EXPECT_TRUE(router->mappings.empty());
}

TEST_F(Apply, BadEntryDoesNotStopTheOthers) {
    // Three faulty entries, each in its own way, come before the good one. Each adds one error
    // under its name, in file order, and VPN is still opened.
    auto r = apply("- Name: A\n  Active: true\n- Name: B\n  ExternalPort: abc\n  Active: true\n"
                   "- Name: C\n  ExternalPort: 70000\n  Active: true\n" + std::string(VPN));
    EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_EQ(r.errors[0], "A: missing ExternalPort");
    EXPECT_EQ(r.errors[1], "B: invalid ExternalPort: 'abc'");
    EXPECT_EQ(r.errors[2], "C: ExternalPort 70000 is out of range (1-65535)");
}

TEST_F(Apply, NoRouterGivesOneTimestampedError) {
    // Must exist before the call, or the warning checked at the end would not be captured.
    base::LogCapture logs;
    auto r = apply_ports(settings, dir.write("p.yaml", VPN), ME);
    EXPECT_FALSE(r.router);
    EXPECT_TRUE(r.opened.empty() && r.closed.empty());
    ASSERT_EQ(r.errors.size(), 1u);
    // regex_match has to cover the whole string, so the timestamp with its six decimals and the
    // full list of what was tried are both fixed.
    EXPECT_TRUE(std::regex_match(r.errors[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: no router with UPnP enabled\. Tried: UPnP: no IGD answered; PCP at 127\.0\.0\.1: connection refused; NAT-PMP at 127\.0\.0\.1: connection refused\.)")))
        << r.errors[0];
    EXPECT_TRUE(logs.contains("WARNING tandrel.upnp.upnp: " + r.errors[0]));
}

// apply_ports throws when the file is missing or is not a list of entries; release_ports, tested
// below, puts a missing file in its errors instead.
TEST_F(Apply, UnreadablePortFileFails) {
    EXPECT_ANY_THROW(apply_ports(settings, dir / "missing.yaml", ME, router));
    EXPECT_ANY_THROW(apply("ports: nope\n"));
}

TEST_F(Apply, ReleaseRemovesOnlyThisMachinesMappings) {
    router->mappings[{51820, "UDP"}] = {ME, 51820, "Vpn server", 130};
    router->mappings[{22, "TCP"}] = {OTHER, 22, "ssh", 0};
    // One entry for each outcome: VPN is ours and is removed although it is marked active, SSH
    // belongs to the other machine and is kept with its holder named, and WEB is not mapped and
    // appears in no list.
    auto r = release(std::string(VPN) + "- Name: SSH\n  ExternalPort: 22\n- Name: WEB\n  ExternalPort: 80\n");
    EXPECT_EQ(r.to_json(), (ojson{{"router", true},
                                  {"released", {"VPN UDP/51820"}},
                                  {"kept", {"SSH TCP/22 -> 192.168.77.20"}},
                                  {"errors", ojson::array()}}));
    EXPECT_EQ(router->mappings.size(), 1u);
}

TEST_F(Apply, ReleaseUsesTheEntrysOwnClient) {
    router->mappings[{81, "TCP"}] = {"192.168.77.30", 81, "x", 0};
    auto r = release("- Name: X\n  ExternalPort: 81\n  InternalClient: 192.168.77.30\n");
    EXPECT_EQ(r.released, std::vector<std::string>{"X TCP/81"});
}

TEST_F(Apply, ReleaseReportsWithoutThrowing) {
    auto unreadable = release_ports(settings, dir / "missing.yaml", ME, router);
    EXPECT_FALSE(unreadable.router);
    EXPECT_EQ(unreadable.errors.size(), 1u);

    // With no router there is nothing to release, so errors stays empty, whereas apply_ports
    // reports one error in that case.
    auto no_router = release_ports(settings, dir.write("p.yaml", VPN), ME);
    EXPECT_FALSE(no_router.router);
    EXPECT_TRUE(no_router.errors.empty());

    router->mappings[{51820, "UDP"}] = {ME, 51820, "Vpn server", 130};
    router->may_delete_others = true;
    base::LogCapture logs;
    auto bad = release("- Name: B\n  ExternalPort: x\n");
    EXPECT_EQ(bad.errors, std::vector<std::string>{"B: invalid ExternalPort: 'x'"});
    // A bad entry is logged as well as returned in errors.
    EXPECT_TRUE(logs.contains("while releasing port B: invalid ExternalPort"));
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
