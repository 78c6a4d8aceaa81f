// The desktop mode: builds the Qt application and runs it until it quits.
#pragma once

#include <QStringList>
#include <filesystem>
#include <functional>

#include "shell/config.h"

namespace ovrin::ui {

// `setup_logging` is called once the configuration has been read.
int run_desktop(int& argc, char** argv, const std::function<void(const shell::Config&)>& setup_logging);

// Registers every *.ttf of `fonts_dir` (when it exists), then sets the
// application font: Open Sans 10 pt when available, else Segoe UI 10 pt.
// Returns the families the files brought.
QStringList load_fonts(const std::filesystem::path& fonts_dir);

// What every window expects of the application: the fonts of `assets_dir`
// and the application stylesheet; returns the families of the font files.
// Needs the QApplication.
QStringList apply_look(const std::filesystem::path& assets_dir);

// After the event loop has ended: lets the workers still running finish
// what must not be cut off half-way. False when workers whose answer nobody
// needs any more are still running: the program must then end without
// tearing down what they use.
bool finish_workers();

}  // namespace ovrin::ui
