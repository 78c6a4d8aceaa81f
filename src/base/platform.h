// The operating system we run on, as a runtime value. Where platforms differ only
// in command lines, code asks this instead of using #ifdef, so tests on Linux can
// pretend to be Windows or macOS (together with a ScriptedRunner).
#pragma once

#include <string>

namespace ovrin::base {

enum class Os { Windows, Mac, Linux, Other };

struct Platform {
    Os os;
    std::string system;  // "Windows", "Darwin", "Linux", or the raw name of another system
};

const Platform& platform();
inline bool is_windows() { return platform().os == Os::Windows; }
inline bool is_mac() { return platform().os == Os::Mac; }
inline bool is_linux() { return platform().os == Os::Linux; }

// The system name as the platform reports it (uname's sysname, or "Windows").
std::string native_system_name();
Platform platform_from_system(const std::string& system);

// Test seam: pretend to be another system for the object's life.
class ScopedPlatform {
public:
    explicit ScopedPlatform(const std::string& system);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform previous_;
};

}  // namespace ovrin::base
