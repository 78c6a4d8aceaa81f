// Files that other processes read are replaced atomically (temp file in the same
// folder, then rename); secret files are owner-only from the moment they exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::base {

namespace fs = std::filesystem;

// Paths and UTF-8 text. Our strings are UTF-8 on every system, but on Windows a
// path made from a plain std::string takes each byte for a character of its own
// (so "Jos\xc3\xa9" names another folder), and std::getenv gives the ANSI code page:
// go through these.
fs::path utf8_path(std::string_view text);
std::string path_utf8(const fs::path& path);

enum class FileMode {
    Normal,  // 0644 before the umask
    Secret,  // 0600, set at creation
};

enum class Flush {
    Yes,  // the content is on the disk before the rename
    // Left to the system: a power cut may bring back the old file, never half
    // of one on ext4, which writes a file's data out before a rename over an
    // existing file commits. For files rewritten on every change, where a flush
    // would cost as much as the rest of the change.
    No,
};

// Writes the whole content to a temp file beside `path` and renames it over
// `path`. A crash leaves either the old or the new file, never half of one.
// Throws std::system_error on failure (the temp file is removed). The temp
// file is named ".<file name>.<process>.<count>.<random>.tmp".
void write_atomic(const fs::path& path, std::string_view content, FileMode mode = FileMode::Normal,
                  Flush flush = Flush::Yes);

inline void write_secret(const fs::path& path, std::string_view content) {
    write_atomic(path, content, FileMode::Secret);
}

// Whole file as text; nullopt when it cannot be opened or read (a folder).
std::optional<std::string> read_text(const fs::path& path);

#ifndef _WIN32
// Writes all of `data` to `fd`, going on after interruptions and short writes.
// False on failure, with errno telling why.
bool write_all(int fd, std::string_view data);
#endif

// An advisory lock (flock; LockFileEx on Windows) on a lock file, held for the
// object's life. Serialises read-modify-write cycles between processes; pair it
// with a mutex inside one.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t lock_;  // a descriptor, or a HANDLE on Windows
};

}  // namespace ovrin::base
