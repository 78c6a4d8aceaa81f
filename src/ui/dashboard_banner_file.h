// plan_banner.json in the data folder: the plan banner mode last shown to the
// signed-in account ({"email": ..., "banner": "none" | "info" | "alert"}), so
// that the next opening shows it at once, before the agent knows the plan.
// One file per machine; it counts only while the same e-mail is signed in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::ui::banner_file {

inline constexpr char FILE[] = "plan_banner.json";

// The saved mode when it is "info" or "alert" and was saved for `email`
// (exactly as the backend gave it); nothing for an unreadable file, another
// account or any other mode.
std::optional<std::string> read(const std::filesystem::path& data_dir, const std::string& email);

// Replaces the file; false (and a debug line in the program log) when it
// cannot be written.
bool write(const std::filesystem::path& data_dir, const std::string& email, const std::string& mode);

}  // namespace ovrin::ui::banner_file
