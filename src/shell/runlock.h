// Which process serves the machine: the desktop application or the background
// agent. A small lock file in the data folder names the holder's process id and
// side; the application always wins, the agent yields while the application
// holds it, and a holder that died counts as gone. Cooperative, not an OS lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace ovrin::shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline constexpr const char* LOCK_FILE = "agent.lock";
inline constexpr const char* APP = "app";
inline constexpr const char* SERVICE = "service";

// True when a process with this id exists (also one of another user).
bool process_alive(long long pid);

class RunLock {
public:
    explicit RunLock(const fs::path& data_dir, std::string owner = SERVICE);

    // The live holder's {"pid", "owner"}, or an empty object when the lock is free
    // (no file, unreadable, not a JSON object, no whole-number pid, dead pid).
    ojson holder() const;
    // True when this process now holds the lock. A live holder in another process
    // makes the agent give up; the application, or any caller with `force`, takes over.
    bool acquire(bool force = false);
    // Deletes the file when this object took it and it is free or still ours.
    void release();

    const fs::path& path() const { return path_; }
    const std::string& owner() const { return owner_; }
    bool mine() const { return mine_; }

    // Acquires on creation (result not checked), releases when it goes.
    class Scope {
    public:
        explicit Scope(RunLock& lock) : lock_(lock) { lock_.acquire(); }
        ~Scope() { lock_.release(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RunLock& lock_;
    };

private:
    fs::path dir_;
    fs::path path_;
    std::string owner_;
    bool mine_ = false;
};

}  // namespace ovrin::shell
