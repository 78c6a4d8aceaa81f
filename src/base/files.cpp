#include "base/files.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "base/files_os.h"

namespace ovrin::base {

namespace {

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

void write_atomic(const fs::path& path, std::string_view content, FileMode mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fs::path tmp = dir / temp_name(path);
    os::write_new_file(tmp, content, mode);
    try {
        os::replace_file(tmp, path);
    } catch (...) {
        os::remove_file(tmp);
        throw;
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

FileLock::FileLock(const fs::path& lock_path) : lock_(os::lock_file(lock_path)) {}

FileLock::~FileLock() {
    if (lock_ != os::NO_LOCK) os::unlock_file(lock_);
}

}  // namespace ovrin::base
