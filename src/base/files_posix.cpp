// File modes, rename and flock on POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files_os.h"

namespace ovrin::base {

// A short write just moves the start: with 10 bytes of which 4 are written, the next call gets the
// remaining 6. Empty data succeeds without a call.
bool write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace ovrin::base

namespace ovrin::base::os {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " " + path_text(p));
}

}  // namespace

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void write_new_file(const fs::path& path, std::string_view content, FileMode mode, Flush flush) {
    mode_t perms = mode == FileMode::Secret ? 0600 : 0644;
    // O_EXCL refuses a name that already exists, even a symbolic link, so nothing there is
    // overwritten and the permissions given here do apply.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd < 0) fail("cannot create", path);
    if (!write_all(fd, content)) {
        // close and unlink may change errno, and fail reports whatever it holds, so the write's
        // own error is put back first.
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = e;
        fail("cannot write", path);
    }
    // For example, a umask of 0200 turns 0600 into 0400 at creation, and this restores 0600.
    if (mode == FileMode::Secret) ::fchmod(fd, 0600);  // umask may only have removed bits; make it exact
    if ((flush == Flush::Yes && ::fsync(fd) != 0) || ::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        errno = e;
        fail("cannot write", path);
    }
}

void replace_file(const fs::path& from, const fs::path& to) {
    // rename swaps the name in one step: a reader that already has the old file open goes on
    // reading the old content.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to);
}

std::optional<std::string> read_file(const fs::path& path, std::error_code* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    std::string text;
    // Sized once from the file: the server .conf of a large server is read on
    // every change and listing.
    struct stat st {};
    // Only a hint: the loop reads up to the end whatever the size says, so a file that grows, or
    // reports size 0, is still read whole.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Opening a folder read-only succeeds, so the failure shows up only at this first read.
        if (n < 0) {  // a folder, or an I/O error
            int e = errno;
            ::close(fd);
            if (error) *error = std::error_code(e, std::generic_category());
            errno = e;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Keeps errno as it was, so that cleaning up does not hide the error being handled.
void remove_file(const fs::path& path) noexcept {
    int e = errno;
    ::unlink(path.c_str());
    errno = e;
}

std::intptr_t lock_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open lock", path);
    // Blocks until the other holders let go; a signal interrupts the wait with EINTR, and it is
    // simply taken up again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            errno = e;
            fail("cannot lock", path);
        }
    }
    return fd;
}

// The lock file stays on disk: if it were deleted, a waiter and a newcomer could each lock a
// different file under the same name.
void unlock_file(std::intptr_t lock) noexcept {
    int fd = static_cast<int>(lock);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

}  // namespace ovrin::base::os

#endif  // !_WIN32
