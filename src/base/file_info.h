// What the system tells about a file: a stamp that changes whenever the file
// is replaced or written, whether this user may read a folder, and a small
// file's text with the system's reason when it cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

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

// The whole file, or why not: std::errc::no_such_file_or_directory or
// std::errc::not_a_directory when it is not there, else the system's reason.
struct FileText {
    std::optional<std::string> text;
    std::error_code error;
};
FileText read_file_text(const fs::path& path);

}  // namespace ovrin::base
