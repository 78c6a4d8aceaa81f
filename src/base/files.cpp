/*
 * Replaces files atomically and wraps the system layer's reading and locking. write_atomic has
 * os::write_new_file fill a temp file, then renames it over the target, so the target is untouched
 * until the content is complete. Errors from either step reach the caller.
 */
#include "base/files.h"

#include <atomic>
#include <random>
#include <sstream>

#include "base/file_info.h"
#include "base/files_os.h"

namespace ovrin::base {

namespace {

// The process id separates processes, the counter separates calls within one, and the random part
// covers leftovers from an earlier process with the same id.
fs::path temp_name(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream s;
    s << "." << os::process_id() << "." << counter++ << "." << std::hex << rd() << ".tmp";
    fs::path name = ".";
    name += path.filename();
    name += s.str();
    return name;
}

}  // namespace

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_utf8(const fs::path& path) {
    auto u = path.u8string();
    return std::string(u.begin(), u.end());
}

void write_atomic(const fs::path& path, std::string_view content, FileMode mode, Flush flush) {
    fs::path dir = path.parent_path();
    // A bare file name has no parent; "." keeps the temp file in the same folder, since a rename
    // cannot cross file systems.
    if (dir.empty()) dir = ".";
    fs::path tmp = dir / temp_name(path);
    os::write_new_file(tmp, content, mode, flush);
    try {
        os::replace_file(tmp, path);
    } catch (...) {
        // Only a failed rename needs this; write_new_file removes its own leftovers.
        os::remove_file(tmp);
        throw;
    }
}

std::optional<std::string> read_text(const fs::path& path) { return os::read_file(path); }

FileText read_file_text(const fs::path& path) {
    FileText read;
    read.text = os::read_file(path, &read.error);
    return read;
}

FileLock::FileLock(const fs::path& lock_path) : lock_(os::lock_file(lock_path)) {}

FileLock::~FileLock() {
    if (lock_ != os::NO_LOCK) os::unlock_file(lock_);
}

}  // namespace ovrin::base
