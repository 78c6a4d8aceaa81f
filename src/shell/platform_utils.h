// What differs between Windows, macOS and Linux for the desktop program:
// administrator rights and relaunching with them, the hint shown without them,
// the data directory and its rights, and running tools without a console window.
// The platform is base::platform(), a runtime value, so tests on Linux can drive
// the Windows and macOS command lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace ovrin::shell::platform_utils {

namespace fs = std::filesystem;

// How long a relaunched elevated copy must stay alive to count as started.
inline constexpr std::chrono::milliseconds ALIVE_WAIT{3000};
// Process-creation flag for a child without a console window (Windows'
// CREATE_NO_WINDOW, a macro of <windows.h> that this name must not collide with).
inline constexpr unsigned long NO_WINDOW_FLAG = 0x08000000;

std::string system_name();    // "Windows", "Darwin", "Linux", ...
std::string platform_name();  // "Windows", "macOS", "Linux", or the raw system name

bool is_admin();

// The program's own command line for a relaunch: the executable followed by
// the arguments it was started with. main() records them at start.
void set_arguments(int argc, const char* const* argv);
std::vector<std::string> own_command_line();
fs::path executable_path();

// Starts an elevated copy with the same arguments; true only when it is still
// running after `alive_wait` (a copy that ends at once means the prompt was
// cancelled or could not be shown).
bool relaunch_elevated(std::chrono::milliseconds alive_wait = ALIVE_WAIT);

// The pieces of the relaunch, exposed so their exact form can be checked.
std::string windows_runas_parameters(const std::vector<std::string>& args);
std::vector<std::string> macos_relaunch_argv(const std::vector<std::string>& command_line);
std::vector<std::string> linux_relaunch_argv(const std::string& pkexec, const std::vector<std::string>& command_line);
std::string shell_quote(const std::string& word);

// Starts argv without waiting for it and reports whether it was still running
// after `wait`. Throws base::ProcessError when it cannot be started.
bool started_and_alive(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

std::string elevation_hint();  // translated
fs::path default_data_dir();
void restrict_dir_to_admins(const fs::path& dir);
unsigned long no_window_flags();

// Runs a command to the end with its output captured (without a console window
// on Windows). A non-zero exit code is no error; a tool that cannot start throws
// base::ProcessError.
base::RunResult run_quiet(base::Command cmd);
base::RunResult run_quiet(std::vector<std::string> argv);

}  // namespace ovrin::shell::platform_utils
