#include "runlock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/json_read.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"

namespace ovrin::shell {

namespace {

base::Logger log() { return base::logger("runlock"); }

long long own_pid() {
#ifdef _WIN32
    return static_cast<long long>(::GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

std::string text_of(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

}  // namespace

bool process_alive(long long pid) {
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to open
    DWORD code = 0;
    bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
#else
    if (pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // someone else's process: it exists
#endif
}

RunLock::RunLock(const fs::path& data_dir, std::string owner)
    : dir_(data_dir), path_(data_dir / LOCK_FILE), owner_(std::move(owner)) {}

ojson RunLock::holder() const {
    auto text = base::read_text(path_);
    if (!text) return ojson::object();
    auto read = base::try_parse_json(*text, base::JsonTop::Object);
    if (!read) return ojson::object();
    ojson data = std::move(*read);
    ojson pid = data.value("pid", ojson(0));
    if (!pid.is_number_integer()) return ojson::object();
    if (!process_alive(pid.get<long long>())) return ojson::object();
    return data;
}

bool RunLock::acquire(bool force) {
    ojson h = holder();
    if (!h.empty() && h["pid"].get<long long>() != own_pid()) {
        if (owner_ != APP && !force) return false;
        log()->info("se toma el relevo de {} (pid {})", text_of(h.value("owner", ojson())), h["pid"].dump());
    }
    try {
        fs::create_directories(dir_);
        ojson mine = {{"pid", own_pid()}, {"owner", owner_}};
        base::write_atomic(path_, base::dumps(mine));
    } catch (const std::exception& e) {
        log()->warn("no se pudo escribir {}: {}", path_.string(), e.what());
        return false;
    }
    mine_ = true;
    return true;
}

void RunLock::release() {
    if (!mine_) return;
    ojson h = holder();
    if (h.empty() || h["pid"].get<long long>() == own_pid()) {
        std::error_code ec;
        fs::remove(path_, ec);
        if (ec) log()->warn("no se pudo borrar {}: {}", path_.string(), ec.message());
    }
    mine_ = false;
}

}  // namespace ovrin::shell
