// The console: its handle's type, output code page and screen buffer.
#ifdef _WIN32

#include <windows.h>

#include "base/terminal.h"

namespace ovrin::base {

namespace {
HANDLE out() { return GetStdHandle(STD_OUTPUT_HANDLE); }
}  // namespace

bool stdout_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(out(), &mode) != FALSE;
}

bool stdout_shows_utf8() { return GetConsoleOutputCP() == CP_UTF8; }

std::optional<int> stdout_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out(), &info)) return std::nullopt;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace ovrin::base

#endif
