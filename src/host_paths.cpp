#include "host_paths.h"

#include <mutex>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <vector>
#endif

namespace ovrin::shell {

namespace {

std::mutex mu;
std::optional<fs::path> root_override;
std::optional<fs::path> exe_override;

fs::path native_executable() {
#if defined(_WIN32)
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    fs::path p = fs::canonical(buf.data(), ec);
    return ec ? fs::path(buf.data()) : p;
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

}  // namespace

fs::path executable_path() {
    {
        std::lock_guard lock(mu);
        if (exe_override) return *exe_override;
    }
    return native_executable();
}

fs::path host_path(const fs::path& absolute) {
    std::lock_guard lock(mu);
    if (!root_override) return absolute;
    // relative_path drops the leading slash, because joining an absolute path would replace the
    // root: /etc/x under /tmp/r becomes /tmp/r/etc/x.
    return *root_override / absolute.relative_path();
}

ScopedHostPaths::ScopedHostPaths(std::optional<fs::path> root, std::optional<fs::path> executable) {
    std::lock_guard lock(mu);
    old_root_ = root_override;
    old_exe_ = exe_override;
    if (root) root_override = std::move(root);
    if (executable) exe_override = std::move(executable);
}

// Restores the values saved at construction, so nested scopes must end in reverse order.
ScopedHostPaths::~ScopedHostPaths() {
    std::lock_guard lock(mu);
    root_override = old_root_;
    exe_override = old_exe_;
}

}  // namespace ovrin::shell
