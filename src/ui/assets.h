// Where the desktop program finds its read-only files (icons, fonts, logo,
// background picture): the assets folder beside the executable, unless a
// test or tool points the windows at another one.
#pragma once

#include <filesystem>

namespace ovrin::ui::assets {

std::filesystem::path dir();
// An empty path goes back to the folder beside the executable.
void set_dir(const std::filesystem::path& dir);
// Counts the calls of set_dir, so that what was read from the old folder can be forgotten.
unsigned generation();

}  // namespace ovrin::ui::assets
