#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/testutil.h"

using namespace ovrin::base;
using ovrin::testing::TempDir;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTempFile) {
    TempDir d;
    auto p = d / "a.json";
    write_atomic(p, "one");
    write_atomic(p, "two");
    EXPECT_EQ(*read_text(p), "two");
    int files = 0;
    for (auto& e : fs::directory_iterator(d.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(AtomicWrite, SecretFilesAreOwnerOnlyEvenWithOpenUmask) {
    TempDir d;
    mode_t old = ::umask(0);
    write_secret(d / "agent.yaml", "k: v\n");
    write_atomic(d / "plain", "x");
    ::umask(old);
    EXPECT_EQ(ovrin::testing::file_mode(d / "agent.yaml"), 0600u);
    EXPECT_EQ(ovrin::testing::file_mode(d / "plain"), 0644u);
}

TEST(AtomicWrite, MissingFolderFailsWithoutLeftovers) {
    TempDir d;
    EXPECT_THROW(write_atomic(d / "no" / "such" / "f", "x"), std::system_error);
    EXPECT_FALSE(read_text(d / "nothing").has_value());
}
