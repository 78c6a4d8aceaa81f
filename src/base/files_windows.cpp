// Files on Windows: no file modes (a secret file gets the access list of its
// folder, which the data folder restricts to administrators), replace-existing
// moves and LockFileEx.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/files_os.h"

namespace ovrin::base::os {

namespace {

[[noreturn]] void fail(DWORD code, const std::string& what, const fs::path& p) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what + " " + path_text(p));
}

}  // namespace

unsigned long process_id() { return GetCurrentProcessId(); }

void write_new_file(const fs::path& path, std::string_view content, FileMode) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot create", path);
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 30));
        DWORD wrote = 0;
        ok = WriteFile(h, content.data() + done, chunk, &wrote, nullptr) != 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        code = GetLastError();
    }
    if (!ok) {
        DeleteFileW(path.c_str());
        fail(code, "cannot write", path);
    }
}

void replace_file(const fs::path& from, const fs::path& to) {
    // A reader that holds the old file open without delete sharing (often a
    // virus scanner or the search indexer, for a moment) makes the move fail;
    // it is tried again for a short while before that counts.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
        DWORD code = GetLastError();
        bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
        if (!busy || attempt >= 10) fail(code, "cannot replace", to);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void remove_file(const fs::path& path) noexcept { DeleteFileW(path.c_str()); }

std::intptr_t lock_file(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot open lock", path);
    OVERLAPPED whole{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        DWORD code = GetLastError();
        CloseHandle(h);
        fail(code, "cannot lock", path);
    }
    return reinterpret_cast<std::intptr_t>(h);
}

void unlock_file(std::intptr_t lock) noexcept {
    HANDLE h = reinterpret_cast<HANDLE>(lock);
    OVERLAPPED whole{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h);
}

}  // namespace ovrin::base::os

#endif  // _WIN32
