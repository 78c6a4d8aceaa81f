// What the system tells about a file without reading it: a stamp that changes
// whenever the file is replaced or written, and whether this user may read a
// folder.
#pragma once

#include <cstdint>
#include <optional>

#include "base/files.h"

namespace ovrin::base {

// The file's identity (device and file number), size and change times. Two
// equal stamps mean the same unchanged file.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// nullopt when the file does not exist or cannot be asked about.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Whether this user may list the folder and reach what is in it.
bool can_read_folder(const fs::path& path);

}  // namespace ovrin::base
