// The other process of the runner and file tests. It does what its arguments
// say, left to right:
//   args             prints every later argument as its program received it, one a line, as hex of its UTF-8
//   save-args FILE   the same into FILE
//   shell-args       the same as CommandLineToArgvW splits the command line (Windows only)
//   out TEXT         TEXT and a line end on standard output (err TEXT: on standard error)
//   bytes HEX        writes the bytes HEX stands for to standard output, as they are
//   cat              copies standard input to standard output
//   env NAME         prints the variable's value, or <unset>
//   cwd              prints the current folder
//   pid              prints its process id
//   sleep MS
//   child PIDFILE    starts a copy of itself that sleeps 60 s with our standard output and error (as a
//                    daemon started by a tool might), writes that copy's process id to PIDFILE
//   daemon PIDFILE   the same, but the copy gets none of our handles, so we can be waited for
//   touch FILE       creates FILE, empty
//   count FILE N     N times, holding the FileLock of FILE.lock: reads the number in FILE, adds one, writes it back
//   exit CODE        ends with CODE (the default is 0)
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;
using ovrin::base::path_utf8;
using ovrin::base::utf8_path;

namespace {

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string args_text(const std::vector<std::string>& args, size_t from) {
    std::string text;
    for (size_t i = from; i < args.size(); ++i) text += hex(args[i]) + "\n";
    return text;
}

void print_args(const std::vector<std::string>& args, size_t from) { std::cout << args_text(args, from); }

fs::path own_program() {
    // Run through an emulator, the script that started it (tests/CMakeLists.txt).
    if (const char* self = std::getenv("OVRIN_TEST_TOOL")) return utf8_path(self);
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return buf;
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// A copy of this program that sleeps, with or without our standard output and error.
long long start_sleeping_copy(bool share_output) {
    std::string self = path_utf8(own_program());
#ifdef _WIN32
    std::wstring line = L"\"" + own_program().wstring() + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!share_output) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, share_output, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long long>(pi.dwProcessId);
#else
    std::string sleep = "sleep", ms = "60000";
    char* argv[] = {self.data(), sleep.data(), ms.data(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!share_output)
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    int rc = ::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
#endif
}

void count(const fs::path& file, int times) {
    fs::path lock = file;
    lock += ".lock";
    for (int i = 0; i < times; ++i) {
        ovrin::base::FileLock held(lock);
        auto text = ovrin::base::read_text(file);
        long long n = text && !text->empty() ? std::stoll(*text) : 0;
        ovrin::base::write_atomic(file, std::to_string(n + 1));
    }
}

int run(const std::vector<std::string>& args) {
    int code = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& what = args[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << what << ": value missing\n";
                std::exit(120);
            }
            return args[++i];
        };
        if (what == "args") {
            print_args(args, i + 1);
            break;
        } else if (what == "save-args") {
            fs::path file = utf8_path(next());
            ovrin::base::write_atomic(file, args_text(args, i + 1));
            break;
        } else if (what == "shell-args") {
#ifdef _WIN32
            int n = 0;
            wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &n);
            std::vector<std::string> all;
            for (int k = 0; k < n; ++k) all.push_back(path_utf8(fs::path(split[k])));
            LocalFree(split);
            print_args(all, i + 1);
#endif
            break;
        } else if (what == "out") {
            std::cout << next() << "\n" << std::flush;
        } else if (what == "err") {
            std::cerr << next() << "\n" << std::flush;
        } else if (what == "bytes") {
            std::string hexed = next(), raw;
            for (size_t k = 0; k + 1 < hexed.size(); k += 2)
                raw += static_cast<char>(std::stoi(hexed.substr(k, 2), nullptr, 16));
            std::fflush(stdout);
#ifdef _WIN32
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            std::cout << raw << std::flush;
        } else if (what == "cat") {
#ifdef _WIN32
            _setmode(_fileno(stdin), _O_BINARY);
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            std::cout << std::cin.rdbuf() << std::flush;
        } else if (what == "env") {
            std::string name = next();
#ifdef _WIN32
            std::wstring wname = utf8_path(name).wstring();
            DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
            std::wstring value(n, L'\0');
            if (n) value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
            std::cout << (n ? path_utf8(fs::path(value)) : "<unset>") << "\n";
#else
            const char* v = std::getenv(name.c_str());
            std::cout << (v ? v : "<unset>") << "\n";
#endif
        } else if (what == "cwd") {
            std::cout << path_utf8(fs::current_path()) << "\n";
        } else if (what == "pid") {
#ifdef _WIN32
            std::cout << GetCurrentProcessId() << "\n";
#else
            std::cout << ::getpid() << "\n";
#endif
        } else if (what == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(next())));
        } else if (what == "child" || what == "daemon") {
            fs::path pidfile = utf8_path(next());
            long long pid = start_sleeping_copy(what == "child");
            if (pid < 0) return 121;
            ovrin::base::write_atomic(pidfile, std::to_string(pid));
        } else if (what == "touch") {
            ovrin::base::write_atomic(utf8_path(next()), "");
        } else if (what == "wait-for") {  // until the file exists
            fs::path file = utf8_path(next());
            std::error_code ec;
            while (!fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (what == "count") {
            fs::path file = utf8_path(next());
            count(file, std::stoi(next()));
        } else if (what == "exit") {
            code = std::stoi(next());
        } else {
            std::cerr << "unknown command " << what << "\n";
            return 122;
        }
    }
    std::cout << std::flush;
    return code;
}

}  // namespace

#ifdef _WIN32
// wmain: the arguments as the C runtime splits the command line, in UTF-16.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(path_utf8(fs::path(argv[i])));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
