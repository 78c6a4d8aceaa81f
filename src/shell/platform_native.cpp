#include "platform_native.h"

#include <thread>

#include "base/files.h"
#include "base/process.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern "C" char** environ;

namespace ovrin::shell::native {

namespace fs = std::filesystem;

fs::path executable_path() {
#if defined(_WIN32)
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    buf.resize(n);
    return fs::path(buf);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    buf.resize(std::strlen(buf.c_str()));
    return fs::path(buf);
#else
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

bool effective_user_is_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

bool windows_user_is_admin() {
#ifdef _WIN32
    return IsUserAnAdmin() != FALSE;
#else
    return false;
#endif
}

bool windows_shell_runas(const std::string& exe, const std::string& parameters) {
#ifdef _WIN32
    // UTF-8 to UTF-16 by way of the path type, which knows both.
    std::wstring file = base::utf8_path(exe).wstring();
    std::wstring params = base::utf8_path(parameters).wstring();
    auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL));
    return r > 32;
#else
    (void)exe;
    (void)parameters;
    return false;
#endif
}

bool spawn_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
#ifdef _WIN32
    (void)argv;
    (void)wait;
    return false;
#else
    if (argv.empty()) throw base::ProcessError("empty command");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) throw base::ProcessError(argv[0] + ": " + std::strerror(rc));
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;  // still running: it goes on by itself once we leave
#endif
}

}  // namespace ovrin::shell::native
