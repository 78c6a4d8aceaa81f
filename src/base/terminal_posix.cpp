// isatty, the locale's character set and TIOCGWINSZ on POSIX systems.
#ifndef _WIN32

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "base/terminal.h"
#include "base/text.h"

namespace ovrin::base {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_shows_utf8() {
    std::setlocale(LC_CTYPE, "");
    const std::string codeset = lower(nl_langinfo(CODESET));
    return codeset == "utf-8" || codeset == "utf8";
}

std::optional<int> stdout_columns() {
    struct winsize ws {};
    if (!stdout_is_terminal() || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return ws.ws_col;
}

}  // namespace ovrin::base

#endif
