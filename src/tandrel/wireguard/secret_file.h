// A secret (a preshared key, a whole server file for `wg syncconf`) handed to
// `wg` by file name for as long as the object lives. On Linux the file has no
// name on any disk: a memory file that `wg` opens through this process's
// descriptor, so a run killed at any moment leaves no key behind. Elsewhere an
// owner-only file from creation under TMPDIR (on Windows one with the temp
// folder's access list), removed when the object goes.
#pragma once

#include <string>

namespace ovrin::tandrel::wireguard {

class SecretTempFile {
public:
    // `prefix` and `suffix` shape the name of a file on disk. Throws
    // std::system_error when the file cannot be made or written.
    SecretTempFile(const std::string& prefix, const std::string& suffix, const std::string& content);
    ~SecretTempFile();
    SecretTempFile(const SecretTempFile&) = delete;
    SecretTempFile& operator=(const SecretTempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;  // the memory file, kept open while `wg` may read it
};

}  // namespace ovrin::tandrel::wireguard
