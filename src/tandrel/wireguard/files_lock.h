// The peer backend's files (the server .conf, and in the client folder one
// <name>.conf per client and clients.json) are changed only under a FilesLock:
// a mutex per server .conf inside the process and an advisory lock on
// "<server .conf>.lock" between processes (command channel, desktop program
// and the `ovrin` command all edit them). Files are replaced whole.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"

namespace ovrin::tandrel::wireguard {

namespace fs = std::filesystem;

// Both locks, in order: the process's mutex for this server .conf, then the
// advisory lock file beside it. The first lock each process takes also
// removes the temporary copies a killed run left behind.
class FilesLock {
public:
    FilesLock(const fs::path& server_conf, const fs::path& configs_dir);

private:
    std::unique_lock<std::mutex> lk_;
    std::optional<base::FileLock> file_;
};

// Writes `text` over `path` in one rename, so a reader or a crash sees the old
// file or the new one, never half of one; owner-only from the first byte when
// `secret`. It is not flushed before the rename: that would cost an add as much
// as one of its wg commands, and ext4 writes a file's data out before a rename
// over an existing file commits. Throws WireGuardError saying why.
void replace_file(const fs::path& path, const std::string& text, bool secret);

}  // namespace ovrin::tandrel::wireguard
