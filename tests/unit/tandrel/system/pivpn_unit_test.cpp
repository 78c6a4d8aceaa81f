/*
 * Checks the systemd drop-in that opens one home folder to a service: the text it holds, and how
 * it is written, replaced and removed as the backend setting changes. The text tests call
 * dropin_text directly. The adapt tests go through a Board, whose settings place the system root
 * in a stub tree, so the file lands there and systemctl calls are recorded. A drop-in stays on
 * disk between the adapt calls of one Board, so each step builds on the one before.
 */
#include "tandrel/system/pivpn_unit.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"

namespace ovrin::tandrel::pivpn_unit {
namespace {

using testing::StubTools;
using testing::TempDir;
using Argv = std::vector<std::string>;

TEST(PiVPNUnitText, ShowsTheOneHomeFolderAndGivesBackRootsFileRights) {
    // The first two spellings must give the same BindPaths line: lexically_normal keeps the final
    // slash of "/home/orangepi/", so the expected value drops it by hand.
    for (const char* home : {"/home/orangepi", "/home/orangepi/", "/srv/pi-vpn_2+x@y"}) {
        std::string text = dropin_text(home);
        std::string clean = fs::path(home).lexically_normal().string();
        if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
        EXPECT_NE(text.find("[Service]\n"), std::string::npos) << home;
        EXPECT_NE(text.find("\nCapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE\n"), std::string::npos) << home;
        EXPECT_NE(text.find("\nProtectHome=tmpfs\n"), std::string::npos) << home;
        // ProtectHome=tmpfs hides the home folders behind an empty one, so this bind is what makes
        // the folder visible; the leading "-" lets the unit start when the folder does not exist.
        EXPECT_NE(text.find("\nBindPaths=-" + clean + "\n"), std::string::npos) << text;
    }
}

// The folder comes from config.yaml and lands in a unit that runs as root: a
// value that would add a directive, expand a specifier or widen the view is refused.
TEST(PiVPNUnitText, RefusesFoldersAUnitCannotCarryAsTheyAre) {
    // "/home/../etc" is refused rather than resolved to /etc, and "//" is refused just as "/" is.
    for (const char* home : {"home/orangepi", "", "/", "//", "/home/a b", "/home/x\nExecStartPre=/bin/sh",
                             "/home/%h", "/home/../etc", "/home/\"q\"", "/home/a\\b", "/home/a;b", "/home/\tx"}) {
        EXPECT_THROW(dropin_text(home), std::invalid_argument) << home;
    }
}

// The order of the members matters: home and dropin are built from tmp and tools, which must exist
// first.
struct Board {
    StubTools tools;
    TempDir tmp;
    fs::path home = tmp / "home" / "orangepi";
    fs::path dropin = tools.root() / "etc/systemd/system/ovrin-notify.service.d/pivpn.conf";

    config::Settings settings(const std::string& backend, const fs::path& configs) const {
        return config::Settings(config::ojson{
            {"data_dir", (tmp / "ovrin").string()},
            {"wireguard", {{"backend", backend}, {"configs_dir", configs.string()}}},
            {"system", {{"root", tools.root().string()}}}});
    }
    // Each recorded call starts with the program name, so a reload reads "systemctl
    // daemon-reload".
    Argv reloads() const {
        Argv seen;
        for (const auto& c : tools.calls("systemctl")) seen.push_back(base::join(c, " "));
        return seen;
    }
};

TEST(PiVPNUnitAdapt, WrittenForPiVPNOnceAndTakenAwayForOtherBackends) {
    Board b;
    // The setting names the configs folder, but the drop-in must carry its parent, the home.
    auto lines = adapt(b.settings("pivpn", b.home / "configs"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(b.home.string()), std::string::npos) << lines[0];
    EXPECT_EQ(testing::read_file(b.dropin), dropin_text(b.home));
    EXPECT_EQ(b.reloads(), Argv{"systemctl daemon-reload"});

    b.tools.clear_calls();
    EXPECT_TRUE(adapt(b.settings("pivpn", b.home / "configs")).empty()) << "unchanged: nothing to say";
    EXPECT_TRUE(b.reloads().empty()) << "unchanged: no reload";

    // Another home for PiVPN: the drop-in follows.
    fs::path other = b.tmp / "home" / "pi";
    EXPECT_EQ(adapt(b.settings("pivpn", other / "configs")).size(), 1u);
    EXPECT_EQ(testing::read_file(b.dropin), dropin_text(other));

    b.tools.clear_calls();
    // Removal needs a reload as well, or systemd would go on using the drop-in it has loaded.
    EXPECT_EQ(adapt(b.settings("native", b.home / "configs")).size(), 1u);
    EXPECT_FALSE(fs::exists(b.dropin));
    EXPECT_FALSE(fs::exists(b.dropin.parent_path())) << "our folder, empty, goes too";
    EXPECT_EQ(b.reloads(), Argv{"systemctl daemon-reload"});
    EXPECT_TRUE(adapt(b.settings("native", b.home / "configs")).empty());
}

TEST(PiVPNUnitAdapt, AnAdministratorsDropInsStay) {
    Board b;
    adapt(b.settings("pivpn", b.home / "configs"));
    // A second file keeps the folder from being empty, so only pivpn.conf may go.
    base::write_atomic(b.dropin.parent_path() / "local.conf", "[Service]\nNice=5\n");
    adapt(b.settings("native", b.home / "configs"));
    EXPECT_FALSE(fs::exists(b.dropin));
    EXPECT_EQ(testing::read_file(b.dropin.parent_path() / "local.conf"), "[Service]\nNice=5\n");
}

TEST(PiVPNUnitAdapt, WithoutSystemdNoReloadAndABadFolderOnlyWarns) {
    Board b;
    b.tools.set_systemd(false);
    EXPECT_EQ(adapt(b.settings("pivpn", b.home / "configs")).size(), 1u);
    EXPECT_TRUE(fs::exists(b.dropin));
    EXPECT_TRUE(b.reloads().empty());

    Board bad;
    // The space makes dropin_text throw; adapt must turn that into one warning line and write
    // nothing.
    auto lines = adapt(bad.settings("pivpn", "/home/a b/configs"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARNING: ", 0), 0u) << lines[0];
    EXPECT_FALSE(fs::exists(bad.dropin));
}

TEST(PiVPNUnitAdapt, AFailedReloadIsSaid) {
    Board b;
    // The file is kept although the reload fails, and the tool's own error text is passed on in a
    // second line.
    b.tools.fail("systemctl", "daemon-reload", "Access denied");
    auto lines = adapt(b.settings("pivpn", b.home / "configs"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("daemon-reload failed: Access denied"), std::string::npos) << lines[1];
    EXPECT_TRUE(fs::exists(b.dropin));
}

}  // namespace
}  // namespace ovrin::tandrel::pivpn_unit
