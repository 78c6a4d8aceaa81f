/*
 * Checks how Config reads an INI file, and where the program looks for its own folder. Most tests
 * write a small file into a temp folder, construct a Config and read it back through the
 * accessors. Problems show at different moments: a missing file gives defaults, a malformed one
 * makes the constructor throw, and a value of the wrong type throws when its accessor is called.
 * agent_overrides passes part of the settings on as JSON.
 */
#include <gtest/gtest.h>

#include "base/platform.h"
#include "shell/config.h"
#include "lib/testutil.h"

namespace ovrin::shell {
namespace {

using testing::TempDir;

TEST(Config, NoFileGivesEveryDefault) {
    TempDir tmp;
    Config c(tmp / "config.ini");
    EXPECT_EQ(c.path(), tmp / "config.ini");
    EXPECT_EQ(c.backend_base_url(), "https://ovrin.net");
    EXPECT_EQ(c.backend_host(), "ovrin.net");
    // url() only puts the base address in front of the path, so the base must not end in a slash
    // while the endpoints begin with one.
    EXPECT_EQ(c.url(c.login_endpoint()), "https://ovrin.net/api/login/");
    EXPECT_EQ(c.refresh_endpoint(), "/api/token/refresh/");
    EXPECT_EQ(c.verify_endpoint(), "/api/ping-auth/");
    EXPECT_EQ(c.provisioning_endpoint(), "/api/ovrin/provisioning/");
    EXPECT_EQ(c.register_endpoint(), "/api/ovrin/device/register/");
    EXPECT_EQ(c.unregister_endpoint(), "/api/ovrin/device/unregister/");
    EXPECT_EQ(c.release_endpoint(), "/api/ovrin/device/release/");
    EXPECT_EQ(c.relay_enable_endpoint(), "/api/ovrin/relay/enable/");
    EXPECT_EQ(c.relay_disable_endpoint(), "/api/ovrin/relay/disable/");
    EXPECT_EQ(c.me_endpoint(), "/api/me/");
    EXPECT_EQ(c.resend_verification_endpoint(), "/api/resend-verification/");
    EXPECT_EQ(c.timeout(), 15);
    EXPECT_TRUE(c.verify_ssl());
    EXPECT_EQ(c.interface_name(), "wg-server");
    EXPECT_EQ(c.listen_port(), 51820);
    EXPECT_EQ(c.server_address(), "10.8.0.1/24");
    EXPECT_EQ(c.client_dns(), "1.1.1.1, 8.8.8.8");
    EXPECT_EQ(c.endpoint_host(), "");
    EXPECT_TRUE(c.remember_session());
    EXPECT_EQ(c.refresh_minutes(), 30);
    EXPECT_EQ(c.upnp_interval(), 120);
    // Neither constructing the Config nor reading defaults may create the file.
    EXPECT_FALSE(std::filesystem::exists(tmp / "config.ini"));
}

TEST(Config, FileWinsKeyByKey) {
    TempDir tmp;
    // The text exercises the parser on purpose: two trailing slashes, a key with a capital letter,
    // blanks around values, off and no as booleans, and a section nobody knows, which is ignored.
    auto path = tmp.write("config.ini",
                          "[backend]\nbase_url = http://127.0.0.1:8000//\nTimeout = 3\nverify_ssl = off\n"
                          "[wireguard]\ninterface_name = wg1\nlisten_port = 51999\nendpoint_host =  vpn.example  \n"
                          "[agent]\ndata_dir =  " + (tmp / "data").string() + "  \nupnp_interval = 60\n"
                          "[session]\nremember = no\nrefresh_minutes = 5\n[unknown]\nwhatever = 1\n");
    Config c(path);
    // Both slashes are dropped, not just one. The port stays part of backend_host below.
    EXPECT_EQ(c.backend_base_url(), "http://127.0.0.1:8000");
    EXPECT_EQ(c.backend_host(), "127.0.0.1:8000");
    EXPECT_EQ(c.url(c.me_endpoint()), "http://127.0.0.1:8000/api/me/");
    EXPECT_EQ(c.login_endpoint(), "/api/login/");  // untouched keys keep their default
    EXPECT_EQ(c.timeout(), 3);
    EXPECT_FALSE(c.verify_ssl());
    EXPECT_EQ(c.listen_port(), 51999);
    EXPECT_EQ(c.endpoint_host(), "vpn.example");
    EXPECT_EQ(c.data_dir(), tmp / "data");
    // The file name comes from the interface name, wg1 giving wg1.conf, and the folder from
    // data_dir, so changing either setting moves the file.
    EXPECT_EQ(c.server_conf_path(), tmp / "data" / "wg1.conf");
    EXPECT_EQ(c.clients_dir(), tmp / "data" / "clients");
    EXPECT_EQ(c.upnp_config_path(), tmp / "data" / "UPNP_conf.yaml");
    EXPECT_EQ(c.upnp_interval(), 60);
    EXPECT_FALSE(c.remember_session());
    EXPECT_EQ(c.refresh_minutes(), 5);

    auto o = c.agent_overrides();
    // The comparison is exact. verify_ssl must arrive as the boolean false and not as the text
    // off, while listen_port, upnp_interval and the session settings, though set above, are not
    // passed on.
    EXPECT_EQ(o.dump(),
              ojson({{"data_dir", (tmp / "data").string()},
                     {"upnp_conf", (tmp / "data" / "UPNP_conf.yaml").string()},
                     {"backend", {{"url", "http://127.0.0.1:8000"}, {"verify_ssl", false}}},
                     {"wireguard",
                      {{"backend", "native"},
                       {"interface", "wg1"},
                       {"server_conf", (tmp / "data" / "wg1.conf").string()},
                       {"configs_dir", (tmp / "data" / "clients").string()},
                       {"dns", "1.1.1.1, 8.8.8.8"},
                       {"endpoint_host", "vpn.example"}}}})
                  .dump());
}

TEST(Config, TrailingSlashGivesSameUrls) {
    TempDir tmp;
    Config with(tmp.write("a.ini", "[backend]\nbase_url = https://b.test/\n"));
    Config without(tmp.write("b.ini", "[backend]\nbase_url = https://b.test\n"));
    EXPECT_EQ(with.url(with.provisioning_endpoint()), without.url(without.provisioning_endpoint()));
    EXPECT_EQ(with.backend_host(), "b.test");
}

TEST(Config, BlankEndpointHostIsAbsentFromOverrides) {
    TempDir tmp;
    // A value made of blanks is trimmed to nothing and then treated like an empty one: the member
    // is left out of the overrides.
    for (const char* value : {"", "   "}) {
        Config c(tmp.write("config.ini", std::string("[wireguard]\nendpoint_host =") + value + "\n"));
        EXPECT_EQ(c.endpoint_host(), "");
        EXPECT_FALSE(c.agent_overrides()["wireguard"].contains("endpoint_host"));
    }
}

TEST(Config, CaFileReachesTheAgentOnlyWhenSet) {
    TempDir tmp;
    // No key at all, a key with only blanks, and a path with a trailing blank that has to be
    // trimmed.
    const std::pair<const char*, const char*> cases[] = {{"", ""}, {"ca_file =  \n", ""}, {"ca_file = /x/ca.pem \n", "/x/ca.pem"}};
    for (auto [line, expected] : cases) {
        Config c(tmp.write("config.ini", std::string("[backend]\n") + line));
        EXPECT_EQ(c.ca_file(), expected) << line;
        ojson backend = c.agent_overrides()["backend"];
        // value() gives the empty string when the member is absent, so one expectation serves the
        // rows with and without a certificate file.
        EXPECT_EQ(backend.value("ca_file", ""), expected) << line;
    }
}

TEST(Config, EmptyDataDirIsThePlatformDefault) {
    TempDir tmp;
    // Cleared so that the Windows row gets the fixed folder and not one taken from the environment
    // of the machine running the tests.
    testing::ScopedEnv programdata("PROGRAMDATA", nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"Linux", "/etc/ovrin"},
        {"Darwin", "/Library/Application Support/Ovrin"},
        {"Windows", "C:\\ProgramData\\Ovrin"},
        {"FreeBSD", "/etc/ovrin"},
    };
    // One Config serves all rows, so data_dir() has to consult the platform at each call; a folder
    // settled in the constructor would be the same for every row.
    Config c(tmp.write("config.ini", "[agent]\ndata_dir =   \n"));
    for (auto [system, dir] : cases) {
        base::ScopedPlatform p(system);
        EXPECT_EQ(c.data_dir().string(), dir) << system;
    }
}

TEST(Config, UnparsableFileFailsConstruction) {
    TempDir tmp;
    // In order: a key before any section, a repeated section, a repeated key, a line without an
    // equals sign, and a byte that cannot occur in UTF-8.
    for (const char* text : {"base_url = x\n", "[backend]\n[backend]\n", "[backend]\ntimeout = 1\ntimeout = 2\n",
                             "[backend]\nnonsense\n", "[backend]\nbase_url = \xFF\n"}) {
        EXPECT_THROW(Config(tmp.write("config.ini", text)), ConfigError) << text;
    }
}

// Values of the wrong type only fail whoever reads them.
TEST(Config, BadValueFailsOnlyItsProperty) {
    TempDir tmp;
    // The file is well formed, so construction must succeed; the conversion to number or boolean
    // waits until the accessor is called.
    Config c(tmp.write("config.ini", "[backend]\ntimeout = soon\nverify_ssl = maybe\n"));
    EXPECT_THROW(c.timeout(), ConfigError);
    EXPECT_THROW(c.verify_ssl(), ConfigError);
    EXPECT_EQ(c.login_endpoint(), "/api/login/");
}

TEST(Config, DirectoryNamedConfigIniIsSkipped) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "config.ini");
    // The path exists but cannot be read as a file, and this counts as having no file: defaults,
    // no exception.
    EXPECT_EQ(Config(tmp / "config.ini").interface_name(), "wg-server");
}

TEST(BaseDir, ExecutableFolderOrBundleResources) {
    TempDir tmp;
    auto bundle = tmp / "Ovrin Server.app" / "Contents";
    auto mac_exe = tmp.write("Ovrin Server.app/Contents/MacOS/ovrin-server", "");
    std::filesystem::create_directories(bundle / "Resources");
    // The expected side is made canonical because the temp folder may itself lie behind a link, as
    // on macOS. canonical needs an existing path, hence the folders created above.
    EXPECT_EQ(base_dir_for(mac_exe), std::filesystem::canonical(bundle / "Resources"));

    // A MacOS folder without a Resources sibling is an ordinary folder.
    auto plain = tmp.write("x/MacOS/ovrin-server", "");
    EXPECT_EQ(base_dir_for(plain), std::filesystem::canonical(tmp / "x" / "MacOS"));

#ifndef _WIN32  // Windows installs no links to the program (and MinGW's library cannot make them)
    // Links are resolved: the base is where the real executable lives.
    auto real = tmp.write("opt/bin/ovrin-server", "");
    std::filesystem::create_directories(tmp / "usr");
    std::filesystem::create_symlink(real, tmp / "usr" / "ovrin-server");
    // Without following the link the answer would be the usr folder, where only the link lies.
    EXPECT_EQ(base_dir_for(tmp / "usr" / "ovrin-server"), std::filesystem::canonical(tmp / "opt" / "bin"));
#endif
}

TEST(BaseDir, IsWhereThisExecutableLives) {
    EXPECT_EQ(base_dir(), std::filesystem::canonical(testing::own_folder()));
    EXPECT_EQ(assets_dir(), base_dir() / "assets");
}

}  // namespace
}  // namespace ovrin::shell
