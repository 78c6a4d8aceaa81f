// Mapping cycles and releases through a PCP or NAT-PMP gateway, scripted in
// memory: what is asked of the gateway, what the apply result says, and what the
// mapping record lets a later process do.
#include "tandrel/upnp/port_control.h"
#include "tandrel/upnp/upnp.h"

#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ovrin::tandrel::upnp {
namespace {

using testing::TempDir;

// Given to the fake gateway as its local address and to apply_ports() and release_ports() as the
// client, so an entry without InternalClient targets the one machine PCP may map.
const std::string ME = "192.168.77.10";

// One request as map() received it. Deletions (lifetime 0) and refused requests are logged too, so
// the size of the log is the number of times the gateway was asked.
struct Asked {
    std::string protocol;
    int internal, external;
    unsigned lifetime;
    pcp::Nonce nonce;
};

// The log is held by reference because each gateway is moved into a service and dies with it,
// while the tests compare requests across several services. The fixture owns the log.
class FakeGateway : public Gateway {
public:
    explicit FakeGateway(Method m, std::vector<Asked>& log) : method_(m), log_(log) {}
    Method method() const override { return method_; }
    std::string address() const override { return "192.168.77.1"; }
    std::string local_address() const override { return ME; }
    Granted map(const std::string& protocol, int internal, int external, unsigned lifetime,
                const pcp::Nonce& nonce) override {
        // Logged before anything can throw, so that a refusal still counts as a request.
        log_.push_back({protocol, internal, external, lifetime, nonce});
        if (refuse) throw GatewayError("PCP at 192.168.77.1 refused the mapping: NOT_AUTHORIZED (2)");
        if (lifetime == 0) return {};
        // With port_shift 1 a request for external port 51820 is granted 51821; with grant 40 a
        // request for 130 seconds gets 40. An external address comes back only under PCP, which is
        // why the NAT-PMP case has none.
        return {external + port_shift, grant ? grant : lifetime, method_ == Method::Pcp ? "11.0.0.2" : ""};
    }
    std::optional<std::string> external_address() override { return std::nullopt; }

    bool refuse = false;
    int port_shift = 0;
    unsigned grant = 0;  // 0: as asked

private:
    Method method_;
    std::vector<Asked>& log_;
};

// There is no InternalPort, so the internal port requested is the external one, 51820. The lease
// of 130 is the lifetime asked for and gives the renewal time of 65.
const char* VPN = "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  NewLeaseDuration: 130\n";

class PortControl : public ::testing::Test {
protected:
    TempDir dir;
    config::Settings settings{ojson{{"data_dir", dir.path().string()}, {"network", {{"probe_host", "127.0.0.1"}}}}};
    std::vector<Asked> asked;

    // Each service is a new process, as a cycle of the service and `ovrin unlink` are.
    Igd service(const std::function<void(FakeGateway&)>& script = {}, Method m = Method::Pcp) {
        // The gateway and service are new on each call; only the request log and the record file
        // in the temporary folder carry over. Whatever a later service knows of an earlier mapping
        // it has read from that record.
        auto g = std::make_unique<FakeGateway>(m, asked);
        // Has to run before the move below, which leaves g empty.
        if (script) script(*g);
        return std::make_shared<PortControlService>(std::move(g), dir / PORT_CONTROL_FILE);
    }
    // Both helpers write the same p.yaml, so each call replaces the port file of the one before.
    ApplyResult apply(const std::string& yaml, Igd igd) { return apply_ports(settings, dir.write("p.yaml", yaml), ME, igd); }
    ReleaseResult release(const std::string& yaml, Igd igd) {
        return release_ports(settings, dir.write("p.yaml", yaml), ME, igd);
    }
};

TEST_F(PortControl, MapsAsAUpnpRouterWouldAndRenewsWithTheSameNonce) {
    auto igd = service();
    const ApplyResult first = apply(VPN, igd);
    EXPECT_EQ(first.to_json(), (ojson{{"router", true},
                                      {"opened", {"VPN UDP/51820"}},
                                      {"closed", ojson::array()},
                                      {"errors", ojson::array()},
                                      {"via", "pcp"}}));
    // Half of the 130 seconds granted.
    EXPECT_EQ(first.renew_after, 65.0);
    // A new service shares nothing with the first but the record file, so an equal nonce proves it
    // was saved and read back.
    const ApplyResult second = apply(VPN, service());
    EXPECT_EQ(second.opened, first.opened);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].nonce, asked[1].nonce) << "a renewal must carry the mapping's nonce";
    EXPECT_EQ(asked[1].lifetime, 130u);
    // The fake's external_address() gives nothing, so this address can only be the one that came
    // with the first service's grant.
    EXPECT_EQ(igd->get_external_ip_address(), "11.0.0.2");
    struct stat st {};
    ASSERT_EQ(::stat((dir / PORT_CONTROL_FILE).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the record holds the nonces,
    // so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another internal port is another mapping: a fresh nonce, the old one deleted.
    apply("- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  InternalPort: 51821\n  Active: true\n",
          service());
    // Two more requests, in this order: asked[2] deletes the mapping to internal port 51820,
    // asked[3] creates the one to 51821.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[2].lifetime, 0u);
    EXPECT_EQ(asked[2].internal, 51820);
    EXPECT_NE(asked[3].nonce, asked[0].nonce);
    EXPECT_EQ(asked[3].lifetime, PERMANENT_LIFETIME) << "lease 0 asks for a long lifetime, renewed like any other";
}

TEST_F(PortControl, RenewalComesAtHalfTheShortestLifetimeGranted) {
    // The entries ask for 130 and 600 seconds but the gateway grants 40 to both, so the renewal is
    // due after 20 seconds and not after 65: the grant counts, not the request.
    const ApplyResult r =
        apply(std::string(VPN) + "- Name: SSH\n  ExternalPort: 2222\n  Active: true\n  NewLeaseDuration: 600\n",
              service([](FakeGateway& g) { g.grant = 40; }, Method::NatPmp));
    EXPECT_EQ(r.via, "natpmp");
    EXPECT_EQ(r.opened.size(), 2u);
    EXPECT_EQ(r.renew_after, 20.0);
}

TEST_F(PortControl, RefusalsAreEntryErrorsWithoutUpnpRetries) {
    // The requests field tells the cases apart: 1 means a refusal was not tried again with another
    // lease, 0 that the entry was turned down before asking the gateway, 2 that a mapping was made
    // and then returned.
    struct Case {
        const char* what;
        std::function<void(FakeGateway&)> script;
        const char* yaml;
        const char* error;
        size_t requests;
    } cases[] = {
        {"refused", [](FakeGateway& g) { g.refuse = true; }, VPN,
         "VPN: PCP at 192.168.77.1 refused the mapping: NOT_AUTHORIZED (2)", 1},
        {"another machine", [](FakeGateway&) {},
         "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n  InternalClient: 192.168.77.20\n",
         "VPN: PCP maps only this machine's own address (192.168.77.10), not 192.168.77.20", 0},
        {"another external port", [](FakeGateway& g) { g.port_shift = 1; }, VPN,
         "VPN: the gateway offered external port 51821 instead of 51820", 2},
    };
    for (const auto& c : cases) {
        // The log belongs to the fixture and outlives each service, so without this the counts
        // would add up over the cases.
        asked.clear();
        const ApplyResult r = apply(c.yaml, service(c.script));
        EXPECT_TRUE(r.router) << c.what;
        EXPECT_TRUE(r.opened.empty()) << c.what;
        EXPECT_EQ(r.errors, std::vector<std::string>{c.error}) << c.what;
        EXPECT_EQ(asked.size(), c.requests) << c.what;
    }
    // The port offered instead is given back at once.
    EXPECT_EQ(asked.back().external, 51821);
    EXPECT_EQ(asked.back().lifetime, 0u);
}

TEST_F(PortControl, InactiveEntriesAndReleaseGoByTheRecord) {
    const char* inactive = "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: false\n";
    // The record is still empty here, so an inactive entry has nothing to close and the gateway is
    // not asked.
    EXPECT_TRUE(apply(inactive, service()).closed.empty());
    EXPECT_TRUE(asked.empty()) << "nothing to delete when we hold no mapping";

    apply(VPN, service());
    const ApplyResult closed = apply(inactive, service());
    EXPECT_EQ(closed.closed, std::vector<std::string>{"VPN UDP/51820"});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].lifetime, 0u);
    // The deletion comes from another service than the mapping, so its nonce was taken from the
    // record.
    EXPECT_EQ(asked[1].nonce, asked[0].nonce);

    apply(VPN, service());
    const ReleaseResult released = release(VPN, service());
    EXPECT_EQ(released.released, std::vector<std::string>{"VPN UDP/51820"});
    EXPECT_TRUE(released.kept.empty() && released.errors.empty());
    EXPECT_EQ(asked.back().lifetime, 0u);
    // asked[2] is the second mapping, made after asked[0] was mapped and asked[1] deleted it.
    EXPECT_EQ(asked.back().nonce, asked[2].nonce);
    const size_t before = asked.size();
    // The first release also took the mapping out of the record, so a second one finds nothing to
    // ask the gateway for.
    EXPECT_TRUE(release(VPN, service()).released.empty()) << "released once";
    EXPECT_EQ(asked.size(), before);
}

TEST_F(PortControl, DamagedRecordIsForgottenNotFatal) {
    // Cut off in the middle of the list, so it does not parse as JSON; the cycle goes on as if
    // there were no record.
    dir.write(PORT_CONTROL_FILE, "{\"mappings\": [{\"method\": \"pcp\", \"nonce\": 7}, 3");
    EXPECT_EQ(apply(VPN, service()).opened, std::vector<std::string>{"VPN UDP/51820"});
    // Replaces the valid record the apply above has left. It parses, and its ports, protocol and
    // addresses match the VPN entry, so the nonce alone makes it unusable.
    dir.write(PORT_CONTROL_FILE, "{\"mappings\": [{\"method\": \"pcp\", \"gateway\": \"192.168.77.1\", \"client\": "
                                 "\"192.168.77.10\", \"protocol\": \"UDP\", \"external\": 51820, \"internal\": "
                                 "51820, \"lifetime\": 130, \"nonce\": \"zz\"}]}");
    EXPECT_TRUE(release(VPN, service()).released.empty()) << "a record without a usable nonce is none";
}

TEST(Methods, OrderFromTheSettings) {
    EXPECT_EQ(methods(config::Settings()), (std::vector<std::string>{"upnp", "pcp", "natpmp"}));
    // A configured list replaces the default order instead of being added to it.
    EXPECT_EQ(methods(config::Settings(ojson{{"upnp", {{"methods", {"natpmp"}}}}})), std::vector<std::string>{"natpmp"});
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
