// The console: its handle's type, output code page and screen buffer, and
// reading from it without echo.
#ifdef _WIN32

#include <windows.h>

#include "base/files.h"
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

std::optional<std::string> read_hidden_line(const std::string& prompt) {
    // The console itself, even when the standard handles are redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    HANDLE shown = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    const bool restore = GetConsoleMode(in, &saved) != FALSE;
    if (restore) SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    auto show = [shown](const std::wstring& text) {
        DWORD written = 0;
        if (shown != INVALID_HANDLE_VALUE)
            WriteConsoleW(shown, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    };
    show(utf8_path(prompt).wstring());
    std::wstring line;
    bool got = false;
    for (;;) {
        wchar_t buf[256];
        DWORD read = 0;
        if (!ReadConsoleW(in, buf, 256, &read, nullptr) || read == 0) break;
        line.append(buf, read);
        if (line.find(L'\n') != std::wstring::npos) {
            got = true;
            break;
        }
    }
    if (restore) SetConsoleMode(in, saved);
    show(L"\r\n");  // the newline the echo did not show
    if (shown != INVALID_HANDLE_VALUE) CloseHandle(shown);
    CloseHandle(in);
    if (!got) return std::nullopt;
    line.erase(line.find_first_of(L"\r\n"));
    return path_utf8(fs::path(line));
}

}  // namespace ovrin::base

#endif
