#include "tandrel/settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/platform.h"
#include "lib/testutil.h"
#include "tandrel/settings/yaml_data.h"

using namespace ovrin::tandrel::config;
using ovrin::base::ScopedPlatform;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;

namespace {

// Keeps the host's /opt, /etc and PATH out of the tests.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() : path_("PATH", (dir / "bin").c_str()) {
        fs::create_directories(dir / "bin");
        old_root_ = set_legacy_root(dir / "root");
    }
    ~SettingsTest() override { set_legacy_root(old_root_); }

    Settings with(ojson extra = ojson::object()) {
        ojson data = {{"data_dir", (dir / "data").string()}};
        deep_update(data, extra);
        return Settings(data, dir / "config.yaml");
    }
    fs::path legacy(const char* abs) const { return dir / "root" / fs::path(abs).relative_path(); }

    TempDir dir;
    ScopedEnv path_;
    fs::path old_root_;
};

}  // namespace

TEST_F(SettingsTest, BackendUrlForms) {
    struct Case {
        ojson url;
        std::string host;
        bool secure;
        std::string ws, http;
    } cases[] = {
        {"http://127.0.0.1:5000/", "127.0.0.1:5000", false, "ws://127.0.0.1:5000/ws/ovrin-notify/",
         "http://127.0.0.1:5000/api/me/"},
        {"example.org", "example.org", true, "wss://example.org/ws/ovrin-notify/", "https://example.org/api/me/"},
        {"  https://example.org//  ", "example.org", true, "wss://example.org/ws/ovrin-notify/",
         "https://example.org/api/me/"},
        {"ws://10.1.2.3:8000", "10.1.2.3:8000", false, "ws://10.1.2.3:8000/ws/ovrin-notify/",
         "http://10.1.2.3:8000/api/me/"},
        {"wss://h.example/", "h.example", true, "wss://h.example/ws/ovrin-notify/", "https://h.example/api/me/"},
        {nullptr, DEFAULT_BACKEND, true, std::string("wss://") + DEFAULT_BACKEND + "/ws/ovrin-notify/",
         std::string("https://") + DEFAULT_BACKEND + "/api/me/"},
    };
    for (const auto& c : cases) {
        Settings s = c.url.is_null() ? with() : with({{"backend", {{"url", c.url}}}});
        EXPECT_EQ(s.backend_host(), c.host) << c.url;
        EXPECT_EQ(s.backend_secure(), c.secure) << c.url;
        EXPECT_EQ(s.ws_url("ws/ovrin-notify/"), c.ws) << c.url;
        EXPECT_EQ(s.http_url("//api/me/"), c.http) << c.url;
    }
}

TEST_F(SettingsTest, GetFollowsKeyPaths) {
    Settings s = with({{"relay", {{"enabled", nullptr}}}, {"smtp", "not a map"}});
    EXPECT_TRUE(s.get({"relay", "enabled"}, true).is_null());  // present null is not the default
    EXPECT_EQ(s.get({"relay", "auto_direct"}, false), false);
    EXPECT_EQ(s.get({"smtp", "host"}, "none"), "none");      // a step that is not a map
    EXPECT_EQ(s.get({"data_dir"}), (dir / "data").string());
}

TEST_F(SettingsTest, LoadReadsYaml11BooleansAndMergesOverrides) {
    auto p = dir.write("config.yaml",
                       "backend:\n  url: http://127.0.0.1:5000/\n  verify_ssl: no\n"
                       "wireguard:\n  backend: PiVPN\n  keepalive: 30\nrelay:\n  enabled: off\n");
    Settings s = Settings::load(p, {{"wireguard", {{"interface", "wg7"}}}, {"data_dir", (dir / "d").string()}});
    EXPECT_EQ(s.path(), p);
    EXPECT_FALSE(s.verify_ssl());
    EXPECT_EQ(s.get({"relay", "enabled"}), false);
    EXPECT_EQ(s.wg_interface(), "wg7");
    EXPECT_EQ(s.keepalive(), 30);  // sibling kept by the merge
    EXPECT_EQ(s.wg_backend(), "pivpn");
    EXPECT_EQ(s.configs_dir(), legacy(LEGACY_CONFIGS_DIR));  // even with the data folder elsewhere
    EXPECT_EQ(s.device_type(), "Zero2");
}

TEST_F(SettingsTest, LoadFailures) {
    EXPECT_THROW(Settings::load(dir.write("bad.yaml", "backend: [")), ovrin::tandrel::yaml::YamlError);
    EXPECT_THROW(Settings::load(dir.write("list.yaml", "- a\n- b\n")), SettingError);
    Settings empty = Settings::load(dir.write("empty.yaml", ""));
    EXPECT_TRUE(empty.verify_ssl());
}

TEST_F(SettingsTest, OvrinConfigPointingAtAMissingFileGivesDefaults) {
    auto missing = dir / "nowhere" / "config.yaml";
    ScopedEnv env("OVRIN_CONFIG", missing.c_str());
    EXPECT_EQ(default_config_path(), missing);
    Settings s = Settings::load();
    EXPECT_EQ(s.path(), missing);
    EXPECT_EQ(s.data(), ojson::object());
    EXPECT_EQ(s.data_dir(), fs::path("/etc/ovrin"));
    EXPECT_EQ(s.keepalive(), 25);
}

TEST_F(SettingsTest, OverridesBuiltSettingsIgnoreConfigYaml) {
    auto p = dir.write("config.yaml", "backend:\n  verify_ssl: false\n");
    ScopedEnv env("OVRIN_CONFIG", p.c_str());
    Settings s(ojson{{"backend", {{"url", "example.org"}}}});
    EXPECT_TRUE(s.verify_ssl());
    EXPECT_EQ(s.path(), p);
}

TEST_F(SettingsTest, LegacyFilesUsedOnlyWhileTheNewOnesAreMissing) {
    Settings s = with();
    EXPECT_EQ(s.upnp_conf(), dir / "data" / UPNP_FILE);
    EXPECT_EQ(s.key_file(), dir / "data" / KEY_FILE);

    dir.write(legacy(LEGACY_UPNP_CONF).lexically_relative(dir.path()).string(), "- 51820\n");
    dir.write(legacy(LEGACY_KEY_FILE).lexically_relative(dir.path()).string(), "k");
    EXPECT_EQ(s.upnp_conf(), legacy(LEGACY_UPNP_CONF));
    EXPECT_EQ(s.key_file(), legacy(LEGACY_KEY_FILE));
    {
        ScopedPlatform win("Windows");
        EXPECT_EQ(s.upnp_conf(), dir / "data" / UPNP_FILE);
    }

    dir.write("data/UPNP_conf.yaml", "- 51820\n");
    dir.write("data/token", "k");
    EXPECT_EQ(s.upnp_conf(), dir / "data" / UPNP_FILE);
    EXPECT_EQ(s.key_file(), dir / "data" / KEY_FILE);

    Settings explicit_paths = with({{"upnp_conf", "/x/ports.yaml"}, {"key_file", "/x/key"}});
    EXPECT_EQ(explicit_paths.upnp_conf(), fs::path("/x/ports.yaml"));
    EXPECT_EQ(explicit_paths.key_file(), fs::path("/x/key"));
}

TEST_F(SettingsTest, PeerBackendChoice) {
    struct Case {
        ojson setting;
        bool pivpn_on_path;
        std::string expected;
    } cases[] = {
        {nullptr, false, "native"}, {"auto", true, "pivpn"}, {"AUTO", false, "native"},
        {"Native", true, "native"}, {"wireguard", false, "wireguard"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "bin" / "pivpn");
        if (c.pivpn_on_path) {
            dir.write("bin/pivpn", "#!/bin/sh\n");
            fs::permissions(dir / "bin" / "pivpn", fs::perms::owner_all);
        }
        Settings s = c.setting.is_null() ? with() : with({{"wireguard", {{"backend", c.setting}}}});
        EXPECT_EQ(s.wg_backend(), c.expected) << c.setting << " " << c.pivpn_on_path;
    }
    dir.write("bin/pivpn", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "pivpn", fs::perms::owner_all);
    ScopedPlatform win("Windows");
    EXPECT_EQ(with().wg_backend(), "native");
}

TEST_F(SettingsTest, PlatformDefaults) {
    {
        Settings s = with();
        EXPECT_EQ(s.wg_interface(), "wg0");
        EXPECT_EQ(s.server_conf(), fs::path("/etc/wireguard/wg0.conf"));
        EXPECT_EQ(s.configs_dir(), dir / "data" / "clients");
        EXPECT_EQ(s.device_type(), "Linux");
        EXPECT_EQ(s.client_dns(), "1.1.1.1, 8.8.8.8");
        EXPECT_EQ(s.client_allowed_ips(), "0.0.0.0/0, ::/0");
        EXPECT_EQ(default_data_dir(), fs::path("/etc/ovrin"));
    }
    {
        ScopedPlatform win("Windows");
        ScopedEnv pd("PROGRAMDATA", nullptr);
        EXPECT_EQ(default_data_dir().string(), "C:\\ProgramData\\Ovrin");
        Settings s = with();
        EXPECT_EQ(s.wg_interface(), "wg-server");
        EXPECT_EQ(s.server_conf(), dir / "data" / "wg-server.conf");
        EXPECT_EQ(s.device_type(), "Windows");
    }
    {
        ScopedPlatform mac("Darwin");
        EXPECT_EQ(default_data_dir(), fs::path("/Library/Application Support/Ovrin"));
        EXPECT_EQ(with().device_type(), "Darwin");
    }
    {
        ScopedPlatform none("");
        EXPECT_EQ(with().device_type(), "Unknown");
    }
}

TEST_F(SettingsTest, TypedProperties) {
    EXPECT_EQ(with({{"wireguard", {{"keepalive", "15"}}}}).keepalive(), 15);
    EXPECT_THROW(with({{"wireguard", {{"keepalive", "often"}}}}).keepalive(), SettingError);
    EXPECT_THROW(with({{"wireguard", {{"interface", ojson::array()}}}}).wg_interface(), SettingError);
    EXPECT_FALSE(with({{"wireguard", {{"endpoint_host", "   "}}}}).endpoint_host());
    EXPECT_EQ(with({{"wireguard", {{"endpoint_host", " vpn.example "}}}}).endpoint_host(), "vpn.example");
    EXPECT_FALSE(with({{"smtp", {{"port", 25}}}}).smtp());
    EXPECT_FALSE(with({{"smtp", {{"host", ""}}}}).smtp());
    EXPECT_EQ(with({{"smtp", {{"host", "127.0.0.1"}}}}).smtp()->at("host"), "127.0.0.1");
    EXPECT_FALSE(with({{"backend", {{"verify_ssl", false}}}}).verify_ssl());
}

TEST_F(SettingsTest, DeviceIdIsStoredOnceAndReadAfresh) {
    EXPECT_EQ(with({{"device_id", "fixed"}}).device_id(), "fixed");

    Settings s = with();
    std::string id = s.device_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    EXPECT_EQ(ovrin::testing::read_file(dir / "data" / DEVICE_ID_FILE), id);
    EXPECT_EQ(s.device_id(), id);

    dir.write("data/device_id", "  stored-id\n");
    EXPECT_EQ(s.device_id(), "stored-id");

    dir.write("data/device_id", " \n\t");
    std::string fresh = s.device_id();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(ovrin::testing::read_file(dir / "data" / DEVICE_ID_FILE), fresh);
}

TEST_F(SettingsTest, DeviceIdFallsBackToTheHostNameWhenNothingCanBeStored) {
    dir.write("blocker", "a file where the data folder should be");
    Settings s(ojson{{"data_dir", (dir / "blocker" / "data").string()}});
    std::string id = s.device_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '5');
    EXPECT_EQ(s.device_id(), id);
}

TEST(Uuid, VersionFiveOfADnsName) {
    EXPECT_EQ(uuid5_dns_hex("python.org"), "886313e13b8a53729b900c9aee199e5d");
}

TEST_F(SettingsTest, FindExecutable) {
    dir.write("bin/wg", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "wg", fs::perms::owner_all);
    dir.write("extra1/wireguard.exe", "");
    dir.write("extra2/wireguard", "");
    EXPECT_EQ(find_executable("wg"), dir / "bin" / "wg");
    EXPECT_EQ(find_executable("wireguard", {dir / "none", dir / "extra1", dir / "extra2"}),
              dir / "extra1" / "wireguard.exe");
    EXPECT_EQ(find_executable("wireguard", {dir / "extra2", dir / "extra1"}), dir / "extra2" / "wireguard");
    EXPECT_FALSE(find_executable("nothing-here", {dir / "extra1"}));
}
