/*
 * Gives tests temporary folders, simple file readers, paths next to the running executable and
 * environment variables that change only for an object's life. TempDir and ScopedEnv do their work
 * in the constructor and undo it in the destructor. The environment belongs to the whole process,
 * so ScopedEnv objects for the same name must end in reverse order of creation, or an older value
 * comes back too early.
 */
#include "lib/testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/files.h"

namespace ovrin::testing {

TempDir::TempDir() {
#ifndef _WIN32
    // mkdtemp replaces the X characters in place, so it needs this writable string, which then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "ovrin-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#else
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "ovrin-test-" << std::hex << rd() << rd();
        fs::path p = fs::temp_directory_path() / name.str();
        // False means the name already exists, so the loop draws another; other errors throw.
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("no fresh temp folder");
#endif
}

TempDir::~TempDir() {
    // The error_code overload reports failure without a filesystem exception, which must not leave
    // a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // A file that can't be opened gives an empty string, the same as an empty file.
    s << in.rdbuf();
    return s.str();
}

unsigned file_mode(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A missing file gives 0, as does one whose permission bits are all clear.
    if (ec || !fs::exists(st)) return 0;
    return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

fs::path own_folder() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // Cuts the buffer to the length returned, dropping the unused zeros.
    buf.resize(n);
    return fs::path(buf).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

bool emulated() {
    const char* v = std::getenv("OVRIN_TEST_EMULATED");
    return v && *v;
}

std::string test_tool() {
#ifdef _WIN32
    return base::path_utf8(own_folder() / "ovrin-test-tool.exe");
#else
    return base::path_utf8(own_folder() / "ovrin-test-tool");
#endif
}

std::vector<std::string> tool_args(const std::string& report) {
    std::vector<std::string> args;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::string arg;
        // Each pair of hex digits is one byte, so the line "6869" becomes "hi". An empty line
        // yields an empty argument.
        for (size_t i = 0; i + 1 < line.size(); i += 2) arg += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        args.push_back(arg);
    }
    return args;
}

namespace {

void put_env(const std::string& name, const char* value) {
#ifdef _WIN32
    // In UTF-16, so a UTF-8 value arrives as it is; an empty value removes the variable.
    ::_wputenv_s(base::utf8_path(name).c_str(), value ? base::utf8_path(value).c_str() : L"");
#else
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
#ifdef _WIN32
    if (const wchar_t* v = ::_wgetenv(base::utf8_path(name).c_str())) {
        had_ = true;
        old_ = base::path_utf8(fs::path(v));
    }
#else
    if (const char* v = std::getenv(name.c_str())) {
        // Kept apart from old_ so that a variable set to an empty string differs from an unset
        // one. The value is copied before put_env can invalidate the pointer.
        had_ = true;
        old_ = v;
    }
#endif
    put_env(name, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, had_ ? old_.c_str() : nullptr); }

}  // namespace ovrin::testing
