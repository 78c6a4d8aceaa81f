/*
 * Keeps one process-wide folder override and a change counter; while the override is empty, dir()
 * asks the shell for its folder.
 */
#include "ui/assets.h"

#include "shell/config.h"

namespace ovrin::ui::assets {

namespace {
std::filesystem::path& chosen() {
    static std::filesystem::path dir;
    return dir;
}
unsigned changes = 0;
}  // namespace

std::filesystem::path dir() { return chosen().empty() ? shell::assets_dir() : chosen(); }

void set_dir(const std::filesystem::path& dir) {
    chosen() = dir;
    ++changes;
}

unsigned generation() { return changes; }

}  // namespace ovrin::ui::assets
