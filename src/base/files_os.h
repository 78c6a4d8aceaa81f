// The few file operations that differ between systems, under write_atomic and
// FileLock. Failures throw std::system_error with the system's own error code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"

namespace ovrin::base::os {

// A path for messages, in UTF-8 on every system.
inline std::string path_text(const fs::path& p) { return path_utf8(p); }

unsigned long process_id();

// Creates `path` (it must not exist yet), writes all of `content` and, unless
// told not to, flushes it to the disk. A secret file is owner-only from its creation where the system has
// file modes; on Windows it gets the folder's inherited access list. On failure
// the file is removed before the exception leaves.
void write_new_file(const fs::path& path, std::string_view content, FileMode mode, Flush flush);

// Moves `from` over `to` in one step, replacing a file that is already there.
void replace_file(const fs::path& from, const fs::path& to);

void remove_file(const fs::path& path) noexcept;

// The whole file; nullopt when it does not exist or cannot be read. On Windows
// the file is opened so that it can be replaced meanwhile, and a file caught in
// the middle of a replace is opened again for a moment rather than taken for missing.
// `error`, when given, gets the reason of a failure: std::errc::no_such_file_or_directory
// or std::errc::not_a_directory when the file is not there, else the system's own.
std::optional<std::string> read_file(const fs::path& path, std::error_code* error = nullptr);

// Opens (creating it when missing) and locks the file exclusively, waiting for
// other holders; the value is handed back to unlock_file.
std::intptr_t lock_file(const fs::path& path);
void unlock_file(std::intptr_t lock) noexcept;

// What lock_file never returns.
inline constexpr std::intptr_t NO_LOCK = -1;

}  // namespace ovrin::base::os
