// isatty, the locale's character set, TIOCGWINSZ and /dev/tty without echo on
// POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <langinfo.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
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

std::optional<std::string> read_hidden_line(const std::string& prompt) {
    std::fstream tty("/dev/tty", std::ios::in | std::ios::out);
    if (!tty) return std::nullopt;
    int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    termios saved{};
    bool restore = fd >= 0 && ::tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    tty << prompt << std::flush;
    std::string line;
    bool got = static_cast<bool>(std::getline(tty, line));
    if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (fd >= 0) ::close(fd);
    if (!got) return std::nullopt;
    return line;
}

}  // namespace ovrin::base

#endif
