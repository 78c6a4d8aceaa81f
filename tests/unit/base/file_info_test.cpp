/*
 * Checks that a file's stamp changes when the file is appended to or replaced, that a missing path
 * gives no stamp, and that reading a file gives either its text or an error code. Each test works
 * in its own TempDir, so a name it never created there is sure to be missing.
 */
#include "base/file_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/testutil.h"

using ovrin::base::file_stamp;
using ovrin::testing::TempDir;

TEST(FileInfo, StampStaysUntilTheFileIsWrittenOrReplaced) {
    TempDir dir;
    const auto path = dir.write("clients.json", "[]");
    const auto first = file_stamp(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(file_stamp(path), first);
    EXPECT_EQ(first->size, 2);

    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the next stamp is taken.
    std::ofstream(path, std::ios::app) << "\n";
    const auto grown = file_stamp(path);
    ASSERT_TRUE(grown);
    EXPECT_NE(grown, first);

    // The same size and text, yet another file: a replace is seen too.
    ovrin::base::write_atomic(path, "[]\n");
    const auto replaced = file_stamp(path);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size, 3);
    EXPECT_NE(replaced, grown);
}

TEST(FileInfo, MissingFilesHaveNoStamp) {
    TempDir dir;
    EXPECT_EQ(file_stamp(dir / "missing"), std::nullopt);
    EXPECT_TRUE(ovrin::base::can_read_folder(dir.path()));
    EXPECT_FALSE(ovrin::base::can_read_folder(dir / "missing"));
}

TEST(FileInfo, FileTextOrWhyNot) {
    TempDir dir;
    const auto file = dir.write("wg0.name", "utun3\n");
    const auto got = ovrin::base::read_file_text(file);
    EXPECT_EQ(got.text, "utun3\n");
    EXPECT_FALSE(got.error);

    struct Case {
        ovrin::base::fs::path path;
        // std::errc names a portable condition, so the comparison below does not depend on the
        // system's native code.
        std::errc expected;
    } missing[] = {
        {dir / "missing", std::errc::no_such_file_or_directory},
        {dir / "no-folder" / "wg0.name", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : missing) {
        const auto none = ovrin::base::read_file_text(c.path);
        EXPECT_EQ(none.text, std::nullopt) << c.path;
        EXPECT_EQ(none.error, c.expected) << c.path << ": " << none.error.message();
    }
}
