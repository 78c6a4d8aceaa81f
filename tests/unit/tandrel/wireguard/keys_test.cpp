/*
 * Checks key generation and derivation both through the `wg` program and computed in-process, and
 * holds the two against each other so that either path gives interchangeable keys. Tests that need
 * the real program skip themselves when it is not installed; an empty FakeTools hides it to force
 * the in-process path. The search for the program on each platform and the errors for bad keys are
 * covered as well.
 */
#include "tandrel/wireguard/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "tools.h"
#include "shell/wireguard/keys.h"

using namespace ovrin;
using namespace ovrin::tandrel::wireguard;
using ovrin::testing::FakeTools;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;

namespace {

// `wg pubkey` of the real tool, whatever PATH says.
std::string real_wg_pubkey(const std::string& priv) {
    base::Command c;
    c.argv = {"/usr/bin/wg", "pubkey"};
    c.input = priv + "\n";
    auto r = base::run_real(c);
    EXPECT_EQ(r.code, 0) << r.err;
    return base::trim(r.out);
}

bool have_real_wg() { return fs::exists("/usr/bin/wg"); }

}  // namespace

TEST(Keys, WithoutWgKeysAreComputedAndMatchTheTool) {
    if (!have_real_wg()) GTEST_SKIP() << "wireguard-tools not installed";
    // With no tools to find, genkey and pubkey must do the work themselves. A key is 32 bytes,
    // which base64 turns into 44 characters with one padding sign at the end.
    FakeTools none({});
    EXPECT_FALSE(find_wg());
    std::string priv = genkey();
    ASSERT_EQ(priv.size(), 44u);
    EXPECT_EQ(priv.back(), '=');
    EXPECT_EQ(pubkey(priv), real_wg_pubkey(priv));
    try {
        run_wg({"show"});
        FAIL() << "run_wg without wg must fail";
    } catch (const WgNotFoundError& e) {
        EXPECT_STREQ(e.what(), "No se encontro la herramienta 'wg' de WireGuard.");
    }
}

TEST(Keys, WithWgTheToolMakesKeysAndAgreesWithDesktopKeys) {
    if (!have_real_wg()) GTEST_SKIP() << "wireguard-tools not installed";
    // This pair comes from the desktop code and the next one from genkey, so the agreement is
    // tested in both directions.
    auto [priv, pub] = ovrin::wireguard::generate_keypair();
    EXPECT_EQ(pubkey(priv), pub);  // through /usr/bin/wg
    EXPECT_EQ(ovrin::wireguard::public_from_private(priv), pub);
    std::string made = genkey();
    EXPECT_EQ(ovrin::wireguard::public_from_private(made), real_wg_pubkey(made));
}

TEST(Keys, FailingWgRunCarriesItsExitCode) {
    if (!have_real_wg()) GTEST_SKIP() << "wireguard-tools not installed";
    try {
        pubkey("not a key");
        FAIL() << "wg pubkey of garbage must fail";
    } catch (const WgProcessError& e) {
        EXPECT_NE(e.result().code, 0);
    }
    // The last argument turns the exception off: the failing result comes back to the caller, who
    // has to look at the code.
    EXPECT_NE(run_wg({"pubkey"}, std::string("junk\n"), false).code, 0);
}

TEST(Keys, PresharedKeysAreFreshEveryTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string k = genpsk();
        EXPECT_EQ(k.size(), 44u);
        EXPECT_EQ(k.back(), '=');
        seen.insert(k);
    }
    // A set drops duplicates, so 50 entries after 50 rounds mean no key came twice.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Keys, MalformedPrivateKeysAreValueErrors) {
    const char* bad[] = {
        "",
        "abc",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 31 bytes
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // too long
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*AA=",    // not base64
    };
    for (const char* k : bad) {
        EXPECT_THROW(ovrin::wireguard::public_from_private(k), std::invalid_argument) << k;
    }
    // Without `wg` there is no process to report an exit code, so the same bad input surfaces as
    // invalid_argument and not as WgProcessError.
    FakeTools none({});
    EXPECT_THROW(pubkey("abc"), std::invalid_argument);
}

TEST(Keys, FindsWgInPlatformFolders) {
    TempDir pf;
    // On Windows the folder is "<ProgramFiles>\WireGuard"; here that is one name.
    fs::path win = pf.path() / "pf\\WireGuard";
    fs::create_directories(win);
    pf.write("pf\\WireGuard/wg.exe", "");
    ScopedEnv program_files("ProgramFiles", (pf.path() / "pf").c_str());
    FakeTools none({});
    {
        base::ScopedPlatform windows("Windows");
        EXPECT_EQ(find_wg(), win / "wg.exe");
        EXPECT_EQ(no_window_flag(), 134217728UL);
    }
    // The wg.exe file and the variable are still there; the reported platform alone makes the
    // search ignore them and the window flag drop to zero.
    base::ScopedPlatform linux_("Linux");
    EXPECT_FALSE(find_wg());
    EXPECT_EQ(no_window_flag(), 0UL);
}
