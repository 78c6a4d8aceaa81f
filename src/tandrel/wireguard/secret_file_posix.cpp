// Secret files for `wg` on POSIX systems: a memory file on Linux, else an
// owner-only file made by mkostemps.
#ifndef _WIN32

#include "tandrel/wireguard/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/files.h"

namespace ovrin::tandrel::wireguard {

// On Linux the content goes into a memory file, and the disk file below is used only if that
// cannot be created. A throwing constructor runs no destructor, so each failed write cleans up by
// hand.
SecretTempFile::SecretTempFile(const std::string& prefix, const std::string& suffix, const std::string& content) {
#ifdef __linux__
    fd_ = ::memfd_create(prefix.c_str(), MFD_CLOEXEC);
    if (fd_ >= 0) {
        ::fchmod(fd_, 0600);
        if (!base::write_all(fd_, content)) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "cannot write a memory file");
        }
        // Names this process by its number, since /proc/self would mean the reading process.
        // Opening the path starts reading at the beginning.
        path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
        return;
    }
#endif
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // The suffix length tells mkostemps where the X's end: 5 for ".conf". It writes the final name
    // into buf.
    int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
    path_ = buf.data();
    ::fchmod(fd, 0600);
    if (!base::write_all(fd, content)) {
        int e = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throw std::system_error(e, std::generic_category(), "cannot write a temporary file");
    }
    ::close(fd);
}

SecretTempFile::~SecretTempFile() {
    // A descriptor is kept only for the memory file, so -1 means a file on disk to unlink.
    if (fd_ >= 0)
        ::close(fd_);
    else
        ::unlink(path_.c_str());
}

}  // namespace ovrin::tandrel::wireguard

#endif
