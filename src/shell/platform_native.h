// The few operating-system calls that cannot be reached through a command line.
// Each has one implementation per system in platform_native.cpp; on the others
// it answers the plain negative result.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::shell::native {

std::filesystem::path executable_path();          // empty when unknown
bool effective_user_is_root();                     // false where there are no user ids
bool windows_user_is_admin();                      // IsUserAnAdmin; false off Windows
// The shell's "runas" verb on `exe` with `parameters` (both UTF-8); false off Windows.
bool windows_shell_runas(const std::string& exe, const std::string& parameters);
// Spawns argv (PATH lookup), waits up to `wait` for it to end; true when still running.
bool spawn_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

}  // namespace ovrin::shell::native
