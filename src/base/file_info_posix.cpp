// File stamps from stat, folder rights from access.
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include "base/file_info.h"

namespace ovrin::base {

namespace {
// 2 s and 5 ns give 2,000,000,005; the seconds are widened to 64 bits before multiplying.
std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
}  // namespace

// stat follows symbolic links, so the stamp is that of the target.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Read permission lists the names, execute permission reaches the entries; both are needed.
bool can_read_folder(const fs::path& path) { return ::access(path.c_str(), R_OK | X_OK) == 0; }

}  // namespace ovrin::base

#endif
