// The place of the single-instance socket is a matter of POSIX folder rights;
// Windows uses a named pipe and has no such folder to choose.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/instance_place.h"
#include "lib/testutil.h"

namespace ovrin::shell::instance_place {
namespace {

// A user id for the folders under test: our own, or a made-up one that root hands them to.
unsigned owner_of(const fs::path& dir) {
    if (::geteuid() != 0) return ::geteuid();
    EXPECT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    return 4242;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(InstancePlace, RootListensInItsRuntimeFolder) {
    EXPECT_EQ(folder_for(0, "/run/user/0"), fs::path("/run/ovrin-server"));
    EXPECT_EQ(folder_for(0, ""), fs::path("/run/ovrin-server"));
}

TEST(InstancePlace, AUserListensInItsOwnPrivateRuntimeFolderOnly) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "private");
    fs::create_directories(tmp / "open");
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    ::chmod((tmp / "private").c_str(), 0700);
    ::chmod((tmp / "open").c_str(), 0777);
    ::chmod((tmp / "real").c_str(), 0700);
    unsigned uid = owner_of(tmp / "private");
    owner_of(tmp / "open");
    owner_of(tmp / "real");
    const fs::path fallback = "/tmp/net.ovrin.server-" + std::to_string(uid);
    struct Case {
        std::string xdg;
        fs::path want;
    } cases[] = {
        {(tmp / "private").string(), tmp / "private"},
        {"", fallback},
        {"relative/dir", fallback},
        {(tmp / "open").string(), fallback},     // others could put a socket there first
        {(tmp / "link").string(), fallback},     // a link someone else may point elsewhere
        {(tmp / "missing").string(), fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_for(uid, c.xdg), c.want) << "XDG_RUNTIME_DIR=" << c.xdg;
    // A private folder of another user is not ours.
    EXPECT_EQ(folder_for(uid + 1, (tmp / "private").string()), "/tmp/net.ovrin.server-" + std::to_string(uid + 1));
}

TEST(InstancePlace, PreparesOnlyAFolderOfItsOwnThatOthersCannotWrite) {
    testing::TempDir tmp;
    // Missing: created closed to others (root's may be entered, so copies without rights reach it).
    EXPECT_EQ(prepare_folder(tmp / "new"), std::nullopt);
    EXPECT_EQ(mode_of(tmp / "new"), ::geteuid() == 0 ? 0711u : 0700u);
    // Ours but writable by all: closed.
    fs::create_directories(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0777);
    EXPECT_EQ(prepare_folder(tmp / "open"), std::nullopt);
    EXPECT_EQ(mode_of(tmp / "open") & 022, 0u);
    // A file, a link to a folder, an unreachable place: refused.
    tmp.write("file", "x");
    fs::create_directory_symlink(tmp / "new", tmp / "link");
    for (const fs::path& bad : {tmp / "file", tmp / "link", tmp / "file" / "sub"})
        EXPECT_NE(prepare_folder(bad), std::nullopt) << bad;
    EXPECT_TRUE(fs::is_regular_file(tmp / "file"));
    if (::geteuid() == 0) {
        // Somebody else's folder, made before us (as in a shared /tmp): refused and left alone.
        fs::create_directories(tmp / "theirs");
        ::chmod((tmp / "theirs").c_str(), 0700);
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 4242, 4242), 0);
        EXPECT_NE(prepare_folder(tmp / "theirs"), std::nullopt);
        EXPECT_EQ(mode_of(tmp / "theirs"), 0700u);
    }
}

TEST(InstancePlace, WhoMayBeOnTheOtherEnd) {
    const unsigned me = ::geteuid();
    const unsigned other = me + 4242;
    testing::ScopedEnv no_pkexec("PKEXEC_UID", nullptr);
    testing::ScopedEnv no_sudo("SUDO_UID", nullptr);
    EXPECT_TRUE(trusted_listener(0));
    EXPECT_TRUE(trusted_listener(me));
    EXPECT_FALSE(trusted_listener(other));
    EXPECT_TRUE(trusted_requester(0));
    EXPECT_TRUE(trusted_requester(me));
    EXPECT_FALSE(trusted_requester(other));
    struct Case {
        const char* var;
        std::string value;
        bool trusted;
    } cases[] = {
        {"PKEXEC_UID", std::to_string(other), true},  // the user who elevated this copy
        {"SUDO_UID", std::to_string(other), true},
        {"PKEXEC_UID", std::to_string(other) + "x", false},
        {"PKEXEC_UID", "", false},
        {"PKEXEC_UID", std::to_string(other + 1), false},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv set(c.var, c.value.c_str());
        EXPECT_EQ(trusted_requester(other), c.trusted) << c.var << "=" << c.value;
        EXPECT_FALSE(trusted_listener(other)) << "a listener is never trusted for who elevated us";
    }
}

}  // namespace
}  // namespace ovrin::shell::instance_place
#endif
