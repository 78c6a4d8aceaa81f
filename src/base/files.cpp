#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace ovrin::base {

namespace {

std::string temp_name(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream s;
    s << "." << path.filename().string() << "." << ::getpid() << "." << counter++ << "." << std::hex << rd()
      << ".tmp";
    return s.str();
}

[[noreturn]] void fail(const std::string& what, const fs::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view content, FileMode mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fs::path tmp = dir / temp_name(path);
    mode_t perms = mode == FileMode::Secret ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd < 0) fail("cannot create", tmp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            fail("cannot write", tmp);
        }
        done += static_cast<size_t>(w);
    }
    if (mode == FileMode::Secret) ::fchmod(fd, 0600);  // umask may only have removed bits; make it exact
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        fail("cannot write", tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        fail("cannot replace", path);
    }
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

FileLock::FileLock(const fs::path& lock_path) {
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("cannot open lock", lock_path);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            ::close(fd_);
            errno = e;
            fail("cannot lock", lock_path);
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace ovrin::base
