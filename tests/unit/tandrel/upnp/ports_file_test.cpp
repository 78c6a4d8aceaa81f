/*
 * Exercises the YAML port file without contacting a router: reading it, writing it, switching
 * entries on or off by name, and reducing it to a map of name to active flag. Every test uses
 * files in a temporary folder of its own and mostly checks a change by loading the file again.
 * Loading and switching throw when the file cannot be read, whereas the status query logs a
 * warning and returns an empty object.
 */
#include "tandrel/upnp/upnp.h"

#include "base/log.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

namespace ovrin::tandrel::upnp {
namespace {

using testing::TempDir;
using testing::read_file;

// The SSH entry has no Active key on purpose: tests below tell a missing key from a false one.
const char* TWO_PORTS =
    "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n"
    "- Name: SSH\n  ExternalPort: 22\n";

TEST(PortFile, AcceptsAListAMapOfPortsOrNothing) {
    TempDir t;
    struct Case {
        const char* content;
        size_t entries;
    } cases[] = {
        {TWO_PORTS, 2},
        {"ports:\n- Name: VPN\n  ExternalPort: 51820\n", 1},
        {"", 0},
        {"[]\n", 0},
    };
    for (const auto& c : cases) {
        auto p = t.write("ports.yaml", c.content);
        EXPECT_EQ(load_ports(p).size(), c.entries) << c.content;
    }
}

TEST(PortFile, RejectsOtherContentNamingTheFile) {
    TempDir t;
    // A map is accepted only with a list under "ports", so a number there fails just like a map
    // without that key or a bare scalar.
    for (const char* content : {"just text\n", "ports: 3\n", "other: []\n", "42\n"}) {
        auto p = t.write("ports.yaml", content);
        try {
            load_ports(p);
            // Records the failure without leaving the loop, so the remaining contents are still
            // tried.
            ADD_FAILURE() << "accepted: " << content;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), p.string() + ": expected a list of ports");
        }
    }
    EXPECT_ANY_THROW(load_ports(t.write("bad.yaml", "- [unclosed\n")));
    EXPECT_ANY_THROW(load_ports(t / "missing.yaml"));
}

TEST(PortFile, SaveKeepsOrderAndTextAndCreatesFolders) {
    TempDir t;
    // ExternalPort is a number and InternalPort a text of digits. Saving has to keep them apart,
    // or the text would load as a number and the final comparison would fail.
    ojson ports = ojson::array({ojson{{"Name", "VPN"}, {"Protocol", "UDP"}, {"ExternalPort", 51820},
                                      {"Active", true}, {"Description", "Servidor VPN de Núria"},
                                      {"InternalPort", "51820"}}});
    auto p = t / "deep" / "er" / "UPNP_conf.yaml";
    save_ports(p, ports);
    const std::string text = read_file(p);
    EXPECT_NE(text.find("Núria"), std::string::npos) << "non-ASCII written as it is";
    EXPECT_LT(text.find("Name"), text.find("Protocol"));
    EXPECT_LT(text.find("Protocol"), text.find("ExternalPort"));
    EXPECT_EQ(load_ports(p), ports) << "a numeric text stays a text";
}

TEST(PortFile, SetPortActiveChangesEveryEntryOfThatName) {
    TempDir t;
    // The name VPN occurs twice, first active and then inactive; both entries must end up false,
    // with SSH between them untouched.
    auto p = t.write("ports.yaml", TWO_PORTS + std::string("- Name: VPN\n  ExternalPort: 51821\n  Active: false\n"));
    EXPECT_TRUE(set_port_active(p, "VPN", false));
    auto ports = load_ports(p);
    EXPECT_EQ(ports[0]["Active"], false);
    EXPECT_EQ(ports[2]["Active"], false);
    EXPECT_FALSE(ports[1].contains("Active"));

    // Here the entry has no Active key yet, so the call has to add one.
    EXPECT_TRUE(set_port_active(p, "SSH", true));
    EXPECT_EQ(load_ports(p)[1]["Active"], true);
}

TEST(PortFile, SetPortActiveWithUnknownNameLeavesFileAlone) {
    TempDir t;
    const std::string original = "# hand-written\n" + std::string(TWO_PORTS);
    auto p = t.write("ports.yaml", original);
    EXPECT_FALSE(set_port_active(p, "HTTP", true));
    // Comparing the whole text, comment line included, shows that the file was not rewritten when
    // no entry matched.
    EXPECT_EQ(read_file(p), original);
    EXPECT_ANY_THROW(set_port_active(t / "missing.yaml", "VPN", true));
}

TEST(PortFile, SetPortActiveKeepsTheMapForm) {
    TempDir t;
    // The version key lies outside the list of ports and would be lost if only the list were
    // written back.
    auto p = t.write("ports.yaml", "version: 2\nports:\n- Name: VPN\n  ExternalPort: 51820\n");
    EXPECT_TRUE(set_port_active(p, "VPN", true));
    auto text = read_file(p);
    EXPECT_NE(text.find("version: 2"), std::string::npos);
    EXPECT_EQ(load_ports(p)[0]["Active"], true);
}

TEST(PortsStatus, ReflectsTheFileNotTheRouter) {
    TempDir t;
    // The last entry is active but has no name, so it is left out of the map; SSH, without an
    // Active key, counts as false.
    auto p = t.write("ports.yaml", TWO_PORTS + std::string("- ExternalPort: 80\n  Active: true\n"));
    EXPECT_EQ(ports_status(p), (ojson{{"VPN", true}, {"SSH", false}}));
}

TEST(PortsStatus, UnreadableFileGivesEmptyMapAndWarning) {
    TempDir t;
    base::LogCapture logs;
    EXPECT_EQ(ports_status(t / "missing.yaml"), ojson::object());
    EXPECT_TRUE(logs.contains("WARNING tandrel.upnp.upnp: Could not read " + (t / "missing.yaml").string()));
}

}  // namespace
}  // namespace ovrin::tandrel::upnp
