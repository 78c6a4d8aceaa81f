// The macOS launch script `ovrin-launch`. Both LaunchDaemons (the background agent
// and the tunnel at boot) start through it: while the application exists it runs
// the daemon's command; once the application has been dragged to the Trash it
// cleans up and unregisters the daemons, so nothing keeps launching a program that
// is gone. It also performs the full uninstall of the tray menu.
//
// Outside the packaged macOS application every operation is a no-op and commands
// stay as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::shell {
class Config;
}

namespace ovrin::shell::mac_launcher {

namespace fs = std::filesystem;

inline constexpr const char* NAME = "ovrin-launch";
inline constexpr const char* LAUNCHD_DIR = "/Library/LaunchDaemons";

struct Daemon {
    const char* label;
    bool reload;  // unload and load again after rewriting
};
inline constexpr Daemon DAEMONS[] = {{"net.ovrin.agent", true}, {"net.ovrin.wireguard", false}};

// What the script needs from the desktop configuration.
struct LauncherConfig {
    fs::path data_dir;
    std::string backend_base_url;
    std::string refresh_endpoint;
    std::string unregister_endpoint;
};

// From the desktop configuration; default_config() reads a fresh one (config.ini
// beside the program).
LauncherConfig launcher_config(const Config& config);
LauncherConfig default_config();

// The application bundle: three levels above the running executable, links resolved.
fs::path app_path();

// The bundle's Contents folder when the program runs from an application bundle
// (…/Contents/MacOS/<program>, links resolved); absent otherwise.
std::optional<fs::path> bundle_contents();

// True on macOS, inside the packaged application, when the bundle carries the script.
bool available();

// Writes the script into the data folder with its placeholders filled in (every
// call, so an update brings the new version); its path, or nothing.
std::optional<fs::path> install(const LauncherConfig& cfg);
std::optional<fs::path> install();

// The command to put in a daemon's property list: the script's `run --` in front
// of the command, or the command unchanged when there is no script.
std::vector<std::string> wrap(const std::vector<std::string>& command, const LauncherConfig& cfg);
std::vector<std::string> wrap(const std::vector<std::string>& command);

// Runs `ovrin-launch uninstall` (120 s at most): (success, detail).
std::pair<bool, std::string> uninstall(const LauncherConfig& cfg);
std::pair<bool, std::string> uninstall();

// Routes daemons written by earlier versions (pointing straight at the
// application) through the script. Running it again changes nothing.
void migrate(const LauncherConfig& cfg);
void migrate();

}  // namespace ovrin::shell::mac_launcher
