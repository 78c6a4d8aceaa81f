/*
 * Answers where the executable and the system folders are, through two optional overrides shared
 * by the whole process and guarded by one mutex. ScopedHostPaths sets them and puts the earlier
 * values back when destroyed, so nested scopes must end in reverse order.
 */
#include "host_paths.h"

#include <mutex>
#include <system_error>

#include "platform_utils.h"

namespace ovrin::shell {

namespace {

std::mutex mu;
std::optional<fs::path> root_override;
std::optional<fs::path> exe_override;

}  // namespace

fs::path executable_path() {
    {
        std::lock_guard lock(mu);
        if (exe_override) return *exe_override;
    }
    std::error_code ec;
    fs::path exe = platform_utils::executable_path();
    fs::path resolved = fs::canonical(exe, ec);
    // canonical fails if the file is gone; the unresolved path is then returned.
    return ec ? exe : resolved;
}

fs::path host_path(const fs::path& absolute) {
    std::lock_guard lock(mu);
    if (!root_override) return absolute;
    // relative_path() drops the leading slash, since appending an absolute path would discard the
    // root: /tmp/t with /etc/x gives /tmp/t/etc/x.
    return *root_override / absolute.relative_path();
}

bool systemd_running() {
    std::error_code ec;
    return fs::is_directory(host_path("/run/systemd/system"), ec);
}

ScopedHostPaths::ScopedHostPaths(std::optional<fs::path> root, std::optional<fs::path> executable) {
    std::lock_guard lock(mu);
    old_root_ = root_override;
    old_exe_ = exe_override;
    if (root) root_override = std::move(root);
    if (executable) exe_override = std::move(executable);
}

ScopedHostPaths::~ScopedHostPaths() {
    std::lock_guard lock(mu);
    root_override = old_root_;
    exe_override = old_exe_;
}

}  // namespace ovrin::shell
