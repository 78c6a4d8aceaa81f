// Helpers for unit tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ovrin::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file (parents created) and returns its path.
    fs::path write(const std::string& rel, const std::string& content) const;

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
unsigned file_mode(const fs::path& p);  // permission bits, e.g. 0600; 0 when missing

// The program the tests start as another process (lib/tool/test_tool.cpp),
// built beside the test programs, as text for an argv.
std::string test_tool();
// The arguments the test tool reported with "args" or "save-args".
std::vector<std::string> tool_args(const std::string& report);
// The folder of the running test program.
fs::path own_folder();
// Whether the tests run under a user-mode emulator (a cross build's, qemu).
bool emulated();

// Sets (or unsets, with nullptr) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace ovrin::testing
