/*
 * Checks which folders may be deleted whole, and that deletion follows a link only when both ends
 * qualify. Real folders and links cover the POSIX rules, and plain path texts cover the Windows
 * ones.
 */
#include "tandrel/settings/data_folder.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "lib/testutil.h"

namespace ovrin::tandrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DataFolder, WhichFoldersMayBeDeletedWhole) {
    TempDir tmp;
    fs::create_directories(tmp / "keep");
    fs::create_directories(tmp / "z" / "Ovrin");
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    fs::create_directories(tmp / "c");
    fs::create_directories(tmp / "d");
    fs::create_symlink(tmp / "keep", tmp / "a" / "ovrin");      // a link that leads elsewhere
    fs::create_symlink("/", tmp / "b" / "ovrin");               // ... to the root
    fs::create_symlink(tmp / "z" / "Ovrin", tmp / "c" / "data");  // configured under another name
    fs::create_symlink(tmp / "z" / "Ovrin", tmp / "d" / "ovrin");  // both named ovrin
    // The last name must be ovrin, in any case, and lie at least two levels below the root:
    // /etc/ovrin passes and /ovrin does not. Paths are resolved first, so /etc/ovrin/.. counts as
    // /etc. For a link, both its own name and its target's have to fit.
    struct Case {
        fs::path dir;
        bool ok;
    } cases[] = {
        {"/", false},
        {"/etc", false},
        {"/ovrin", false},
        {"/etc/ovrin", true},
        {"/etc/ovrin/", true},
        {"/etc/ovrin/..", false},
        {"/home/alice", false},
        {tmp / "OVRIN", true},
        {tmp / "a" / "ovrin", false},
        {tmp / "b" / "ovrin", false},
        {tmp / "c" / "data", false},
        {tmp / "d" / "ovrin", true},
    };
    for (const auto& c : cases) EXPECT_EQ(carpeta_segura(c.dir), c.ok) << c.dir;
}

TEST(DataFolder, WindowsPaths) {
    // Switches to the Windows rules on any host while in scope.
    base::ScopedPlatform windows("Windows");
    // \\nas\share is a root just like C:\, so Ovrin directly under either is refused and one
    // folder deeper is accepted.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"C:\\ProgramData\\Ovrin", true}, {"D:/Data/OVRIN", true},          {"C:\\Ovrin", false},
        {"C:\\", false},                  {"C:\\ProgramData", false},       {"\\\\nas\\share\\Ovrin", false},
        {"\\\\nas\\share\\x\\ovrin", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_safe_to_delete(c.path), c.ok) << c.path;
}

TEST(DataFolder, DeletedWhereItsLinkLeads) {
    TempDir tmp;
    fs::path real = tmp / "z" / "Ovrin";
    fs::create_directories(real / "clients");
    tmp.write("z/Ovrin/agent.yaml", "device_token: x\n");
    fs::create_directories(tmp / "d");
    fs::create_symlink(real, tmp / "d" / "ovrin");
    EXPECT_TRUE(delete_data_folder(tmp / "d" / "ovrin"));
    EXPECT_FALSE(fs::exists(real));
    // symlink_status looks at the link itself. A plain exists() follows it and would also be false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "d" / "ovrin")));

    tmp.write("keep/secret", "x");
    fs::create_directories(tmp / "a");
    fs::create_symlink(tmp / "keep", tmp / "a" / "ovrin");
    // The target is named "keep", so the call returns false and its contents must survive.
    EXPECT_FALSE(delete_data_folder(tmp / "a" / "ovrin"));
    EXPECT_TRUE(fs::exists(tmp / "keep" / "secret"));
}

}  // namespace
}  // namespace ovrin::tandrel
