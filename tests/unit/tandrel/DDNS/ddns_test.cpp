/*
 * Drives the DDNS updater from its YAML text up to a whole check. parse_config turns text into a
 * DdnsConfig, UpdateRequest turns that into the URL to call, and DdnsUpdater compares the address
 * the zone resolves to with the router's WAN address before it sends anything. World feeds the
 * updater a router, a resolver and a sender made of lambdas, and records the URLs sent. The check
 * tests therefore judge three things together: the returned CheckResult, the requests recorded and
 * the captured log, where the token must not show.
 */
#include "tandrel/DDNS/DDNS.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "lib/testutil.h"
#include "tandrel/DDNS/api_DDNS.h"

using namespace ovrin;
using namespace ovrin::tandrel::DDNS;
using ovrin::testing::TempDir;
namespace upnp = ovrin::tandrel::upnp;

namespace {

// Its characters need no escaping in a query, so the expected URL further down can be built by
// plain concatenation.
const std::string TOKEN = "s3cr3t-T0ken";

std::string config_text(const std::string& token = TOKEN) {
    return "token: " + token + "\nzone: home.dynv6.net\nipv4: auto\n";
}

TEST(DdnsConfigFile, ThreeRequiredKeysTakenAsWritten) {
    // Typed YAML scalars would lose text here: 0123 read as octal is 83, and 1.20 read as a float
    // is 1.2. A token with a leading zero has to survive unchanged.
    DdnsConfig c = parse_config("token: 0123\nzone: home.dynv6.net\nipv4: 1.20\n", "f");
    EXPECT_EQ(c.token, "0123") << "not read as an octal number";
    EXPECT_EQ(c.zone, "home.dynv6.net");
    EXPECT_EQ(c.ipv4, "1.20") << "not read as a float";
    // Quotes are stripped from the values, and a key the parser does not know is ignored even when
    // it holds a list.
    EXPECT_EQ(parse_config("token: 'yes'\nzone: z\nipv4: 'auto'\nextra: [1]\n", "f").token, "yes");
}

TEST(DdnsConfigFile, UnusableFilesAreRefusedWithTheReason) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"zone: z\nipv4: auto\n", "f: the key 'token' is missing"},
        {"token: t\nipv4: auto\n", "f: the key 'zone' is missing"},
        {"token: t\nzone: z\n", "f: the key 'ipv4' is missing"},
        {"token:\nzone: z\nipv4: auto\n", "f: the key 'token' has no text value"},
        {"token: [a]\nzone: z\nipv4: auto\n", "f: the key 'token' has no text value"},
        {"- token\n- zone\n", "f: expected a map with token, zone and ipv4"},
        {"", "f: expected a map with token, zone and ipv4"},
        {"token: [unclosed\n", "f: not valid YAML"},
    };
    for (const auto& c : cases) {
        // Another exception type would escape the catch and fail the test. ADD_FAILURE is not
        // fatal, so the remaining cases still run after one is wrongly accepted.
        try {
            parse_config(c.text, "f");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            // A prefix comparison, because the message may go on after the reason, for instance
            // with the YAML parser's own detail.
            EXPECT_EQ(std::string(e.what()).substr(0, c.reason.size()), c.reason) << e.what();
        }
    }
    TempDir dir;
    // Trouble with the file itself surfaces as the same ConfigError as bad content, so a caller
    // has one type to catch.
    EXPECT_THROW(load_config(dir / "missing.yaml"), ConfigError);
    EXPECT_THROW(load_config(dir.path()), ConfigError) << "a folder";
    EXPECT_EQ(load_config(dir.write("ddns.yaml", config_text())).token, TOKEN);
}

TEST(DdnsUpdateRequest, FileValuesInTheQueryEscaped) {
    // Unescaped, this token would add a second zone parameter to the query. With & as %26 and = as
    // %3D it stays one value.
    DdnsConfig c{"ab&zone=evil", "home.dynv6.net", "auto"};
    // The base ends in a slash here and the result still has a single one before api; the other
    // bases in these tests have none.
    UpdateRequest r("http://127.0.0.1:8080/", c);
    EXPECT_EQ(r.url(), "http://127.0.0.1:8080/api/update?token=ab%26zone%3Devil&zone=home.dynv6.net&ipv4=auto");
    EXPECT_EQ(UpdateRequest(DEFAULT_UPDATE_URL, {"t", "z", "1.2.3.4"}).url(),
              "https://ipv4.dynv6.com/api/update?token=t&zone=z&ipv4=1.2.3.4");
    // Both spellings of the token are masked, the raw one and the escaped one, since an error text
    // may quote either the value or the URL.
    EXPECT_EQ(r.masked("x ab&zone=evil y ab%26zone%3Devil"), "x *** y ***");
}

TEST(DdnsSettings, BaseUrlIntervalAndTimeout) {
    tandrel::config::Settings none;
    EXPECT_EQ(update_url(none), "https://ipv4.dynv6.com");
    EXPECT_EQ(check_interval(none), 120.0);
    // The blanks around the URL must be trimmed, and the whole number 3 must be readable as a
    // floating-point timeout.
    tandrel::config::Settings set(tandrel::config::ojson{
        {"ddns", {{"update_url", " http://10.1.1.1:81 "}, {"interval", 0.5}, {"timeout", 3}}}});
    EXPECT_EQ(update_url(set), "http://10.1.1.1:81");
    EXPECT_EQ(check_interval(set), 0.5);
    EXPECT_EQ(update_timeout(set), 3.0);
}

// A router whose WAN address answer a case sets.
class Router : public upnp::IgdService {
public:
    explicit Router(std::string wan, bool fails = false) : wan_(std::move(wan)), fails_(fails) {}
    std::string service_type() const override { return "urn:schemas-upnp-org:service:WANIPConnection:1"; }
    std::string control_url() const override { return "http://router/ctl"; }
    void add_port_mapping(int, const std::string&, int, const std::string&, const std::string&, int) override {}
    void delete_port_mapping(int, const std::string&) override {}
    std::string get_specific_port_mapping_entry(int, const std::string&) override { return ""; }
    std::string get_external_ip_address() override {
        // The failure flag wins over the address, so the text given as wan does not matter when
        // fails is true.
        if (fails_) throw upnp::UpnpError(501, "501 Action Failed");
        return wan_;
    }

private:
    std::string wan_;
    bool fails_;
};

// One updater against a scripted world; counts the requests sent.
struct World {
    upnp::Igd router = std::make_shared<Router>("11.0.0.2");
    std::string zone_ip = "11.0.0.99";
    bool resolve_fails = false;
    bool send_fails = false;
    std::vector<std::string> sent;

    // The lambdas hold this World by pointer and read its fields when called, so it must outlive
    // the updater and stay where it is.
    DdnsUpdater updater() {
        CheckSources s;
        s.find_router = [this] { return router; };
        s.resolve = [this](const std::string& zone) {
            EXPECT_EQ(zone, "home.dynv6.net");
            if (resolve_fails) throw std::runtime_error("cannot resolve 'home.dynv6.net': Name or service not known");
            return zone_ip;
        };
        s.send = [this](const UpdateRequest& r) {
            // Recorded before the possible throw, so a request that fails still counts as sent.
            sent.push_back(r.url());
            // The token is put into the error on purpose: the log must show *** in its place.
            if (send_fails) throw std::runtime_error("the update request was answered 401: invalid token " + TOKEN);
            return UpdateAnswer{200, "addresses updated\n"};
        };
        DdnsConfig c = parse_config(config_text(), "f");
        return DdnsUpdater(c, UpdateRequest("http://dyn.test", c), s, 120);
    }
};

TEST(DdnsCheck, UpdatesOnlyWhenTheNameAndTheRouterDisagree) {
    const std::string url = "http://dyn.test/api/update?token=" + TOKEN + "&zone=home.dynv6.net&ipv4=auto";
    {
        World w;
        base::LogCapture log;
        CheckResult r = w.updater().check();
        EXPECT_TRUE(r.update_sent);
        EXPECT_EQ(w.sent, std::vector<std::string>{url}) << "the file's values, not the router's address";
        EXPECT_EQ(r.current_ip, "11.0.0.2");
        EXPECT_TRUE(log.contains("addresses updated"));
        EXPECT_TRUE(log.contains("Current IP: 11.0.0.2"));
        EXPECT_FALSE(log.contains(TOKEN));
    }
    {
        World w;
        w.zone_ip = "11.0.0.2";
        base::LogCapture log;
        CheckResult r = w.updater().check();
        EXPECT_FALSE(r.update_sent);
        EXPECT_TRUE(w.sent.empty());
        EXPECT_TRUE(log.contains("Current IP: 11.0.0.2")) << "still printed";
    }
}

TEST(DdnsCheck, FailuresAreLoggedAndNeverThrown) {
    struct Case {
        const char* what;
        std::function<void(World&)> set;
        std::string logged;
        bool sends;
        bool current_ip;
    };
    // The last case alone expects a current_ip, because sending fails after both addresses are
    // known; the others fail while an address is still being found.
    const std::vector<Case> cases = {
        {"no router", [](World& w) { w.router = nullptr; }, ": There is no router with upnp enabled.", false, false},
        {"unresolvable zone", [](World& w) { w.resolve_fails = true; }, "Name or service not known", false, false},
        {"router query refused", [](World& w) { w.router = std::make_shared<Router>("", true); }, "501 Action Failed",
         false, false},
        {"router without WAN address", [](World& w) { w.router = std::make_shared<Router>(""); },
         "the router reports no WAN address", false, false},
        {"failing endpoint", [](World& w) { w.send_fails = true; }, "answered 401: invalid token ***", true, true},
    };
    for (const auto& c : cases) {
        World w;
        c.set(w);
        base::LogCapture log;
        // Declared outside the macro so the result can be inspected after the call.
        CheckResult r;
        EXPECT_NO_THROW(r = w.updater().check()) << c.what;
        EXPECT_TRUE(log.contains(c.logged)) << c.what << ": " << log.text();
        EXPECT_EQ(w.sent.size(), c.sends ? 1u : 0u) << c.what;
        EXPECT_EQ(r.current_ip.has_value(), c.current_ip) << c.what;
        EXPECT_FALSE(log.contains(TOKEN)) << c.what;
    }
}

}  // namespace
