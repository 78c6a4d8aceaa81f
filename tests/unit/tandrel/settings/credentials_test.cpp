/*
 * Checks how the agent's credentials are read from and written to agent.yaml, and how the port
 * file is written beside them. Most tests write through one function and read back through
 * another, comparing raw text where key order, quoting or escaping matters. Missing credentials
 * give no value, while broken files and incomplete provisioning data throw.
 */
#include "tandrel/settings/credentials.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"

using namespace ovrin::tandrel;
using ovrin::testing::read_file;
using ovrin::testing::TempDir;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Each test gets a new instance and so an empty folder. dir has to be declared first, because
// settings and agent are built from it.
struct CredentialsTest : ::testing::Test {
    TempDir dir;
    config::Settings settings{ojson{{"data_dir", (dir / "data").string()}}};
    fs::path agent = dir / "data" / "agent.yaml";
};

}  // namespace

TEST_F(CredentialsTest, LoadOnlyWithTokenAndEmail) {
    EXPECT_FALSE(credentials::load_agent_credentials(settings));  // no file
    // Absent, null and empty all count as missing for device_token and email. ws_token may be null
    // without making the credentials unusable.
    struct Case {
        const char* text;
        bool present;
    } cases[] = {
        {"", false},
        {"device_token: t\nemail: ''\n", false},
        {"device_token: t\n", false},
        {"device_token: null\nemail: a@b.c\n", false},
        {"device_token: t\nemail: a@b.c\nws_token: null\n", true},
        {"device_token: t\nemail: \"\\u00f1@b.c\"\n", true},
    };
    for (const auto& c : cases) {
        dir.write("data/agent.yaml", c.text);
        EXPECT_EQ(credentials::load_agent_credentials(settings).has_value(), c.present) << c.text;
    }
    EXPECT_EQ(credentials::load_agent_credentials(settings)->at("email"), "ñ@b.c");
}

// Bad syntax is a YamlError. The second text is valid YAML but a list where a mapping is needed,
// and it throws too instead of passing for missing credentials.
TEST_F(CredentialsTest, LoadFailsOnBrokenFiles) {
    dir.write("data/agent.yaml", "device_token: [");
    EXPECT_THROW(credentials::load_agent_credentials(settings), yaml::YamlError);
    dir.write("data/agent.yaml", "- device_token\n");
    EXPECT_THROW(credentials::load_agent_credentials(settings), std::runtime_error);
}

TEST_F(CredentialsTest, WriteAgentFilesFromProvisioning) {
    // The keys are out of order on purpose: the file must follow its own fixed order and leave out
    // "state".
    ojson prov = {{"state", "active"}, {"vpn_port", 51820}, {"email", "ana@example.org"}, {"ws_token", nullptr},
                  {"device_token", "dt-1"}, {"vpn_name", "Casa Ñandú"}};
    EXPECT_EQ(credentials::write_agent_files(settings, prov), agent);
    EXPECT_EQ(ovrin::testing::file_mode(agent), 0600u);
    std::string text = read_file(agent);
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;  // the setup command escapes non-ASCII
    // Compared only up to vpn_name, whose value is escaped in the file; the round trip below
    // covers it.
    EXPECT_EQ(text.substr(0, text.find("vpn_name")), "device_token: dt-1\nemail: ana@example.org\nws_token: null\n");
    ojson back = *credentials::load_agent_credentials(settings);
    EXPECT_EQ(back.dump(), R"({"device_token":"dt-1","email":"ana@example.org","ws_token":null,)"
                           R"("vpn_name":"Casa Ñandú","vpn_port":51820})");
    EXPECT_FALSE(fs::exists(settings.upnp_conf()));  // no upnp_config, no port file

    ojson bare = {{"device_token", "d"}, {"email", "e@x"}, {"ws_token", "w"}};
    credentials::write_agent_files(settings, bare);
    // A port missing from the data is still written, as null, so at() finds the key.
    EXPECT_TRUE(credentials::load_agent_credentials(settings)->at("vpn_port").is_null());

    // ws_token may be null, as above, but the key itself must be there.
    ojson no_ws = {{"device_token", "d"}, {"email", "e@x"}};
    EXPECT_THROW(credentials::write_agent_files(settings, no_ws), std::invalid_argument);
}

TEST_F(CredentialsTest, PortFileFromTheProvisioning) {
    ojson ports = ojson::array({{{"port", 51820}, {"protocol", "UDP"}}});
    ojson prov = {{"device_token", "d"}, {"email", "e@x"}, {"ws_token", "w"}, {"upnp_config", ports}};
    // The folder "new" does not exist yet, so writing the port file has to create it.
    config::Settings elsewhere(ojson{{"data_dir", (dir / "data").string()},
                                     {"upnp_conf", (dir / "new" / "ports.yaml").string()}});
    credentials::write_agent_files(elsewhere, prov);
    EXPECT_EQ(yaml::read_file(dir / "new" / "ports.yaml"), ports);

    prov["upnp_config"] = "- port: 51820\n";  // a text is written as it is
    credentials::write_agent_files(settings, prov);
    EXPECT_EQ(read_file(settings.upnp_conf()), "- port: 51820\n");
}

// Known keys come first in a fixed order and unknown ones such as "extra" go last. 'yes' needs its
// quotes because YAML 1.1 reads a bare yes as true. Here ñ is written as it is, unlike in
// write_agent_files().
TEST_F(CredentialsTest, AgentYamlKeyOrderAndUnicodeAsIs) {
    ojson creds = {{"extra", 1},          {"relay_endpoint", "relay.example:51820"},
                   {"clients", {"ana", "yes"}}, {"vpn_port", 51820},
                   {"email", "ñ@x"},      {"device_token", "t"}};
    credentials::write_agent_yaml(agent, creds);
    std::string text = read_file(agent);
    EXPECT_EQ(text,
              "device_token: t\nemail: ñ@x\nvpn_port: 51820\nclients:\n  - ana\n  - 'yes'\n"
              "relay_endpoint: relay.example:51820\nextra: 1\n");
    EXPECT_EQ(ovrin::testing::file_mode(agent), 0600u);
}
