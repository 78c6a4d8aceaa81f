// Where this program runs from and where the system's own folders are. Start-at-boot
// and the macOS launcher write into fixed system folders (/etc/systemd/system,
// /Library/LaunchDaemons) and look at the running executable; tests move both into
// a temp folder with ScopedHostPaths.
#pragma once

#include <filesystem>
#include <optional>

namespace ovrin::shell {

namespace fs = std::filesystem;

// The running program's executable, links resolved.
fs::path executable_path();

// A fixed system path ("/etc/systemd/system/x.service") under the current root
// ("/" outside tests).
fs::path host_path(const fs::path& absolute);

// Whether systemd is this system's init, as systemd itself tells (sd_booted):
// /run/systemd/system is a folder (under the current root). A container or WSL
// may carry `systemctl` without it, and every systemctl call there fails.
bool systemd_running();

class ScopedHostPaths {
public:
    // Empty arguments keep the current value.
    explicit ScopedHostPaths(std::optional<fs::path> root, std::optional<fs::path> executable = std::nullopt);
    ~ScopedHostPaths();
    ScopedHostPaths(const ScopedHostPaths&) = delete;
    ScopedHostPaths& operator=(const ScopedHostPaths&) = delete;

private:
    std::optional<fs::path> old_root_, old_exe_;
};

}  // namespace ovrin::shell
