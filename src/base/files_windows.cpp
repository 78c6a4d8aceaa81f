// Files on Windows: no file modes (a secret file gets the access list of its
// folder, which the data folder restricts to administrators), replacing renames
// and LockFileEx.
//
// Windows will not replace a file that someone has open, unless the rename asks
// for POSIX semantics (Windows 10 1607 and later, on NTFS) and every reader
// opened it with delete sharing, as read_file does. Other readers (a scanner, a
// program showing the file) are waited for a short while.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files_os.h"

namespace ovrin::base::os {

namespace {

[[noreturn]] void fail(DWORD code, const std::string& what, const fs::path& p) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what + " " + path_text(p));
}

// Errors that mean "someone else has the file right now", not "no such file".
bool busy(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool is_folder(const fs::path& p) {
    DWORD attrs = GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// How long a busy file is waited for, and how often it is tried meanwhile.
constexpr auto BUSY_WAIT = std::chrono::milliseconds(1000);
constexpr auto BUSY_RETRY = std::chrono::milliseconds(10);

// MinGW's <minwinbase.h> hides FileRenameInfoEx behind a version test that no
// _WIN32_WINNT passes; the class is number 22 (after FileDispositionInfoEx).
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` over `to` with POSIX semantics: readers that opened `to` with
// delete sharing keep their old file. False when the system or the volume
// cannot do it (Windows before 10 1607, FAT, some network shares; Wine 8), with
// the error code in `code`.
bool posix_rename(const fs::path& from, const fs::path& to, DWORD& code) {
    HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        return false;
    }
    std::wstring target = fs::absolute(to).wstring();
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    bool ok = SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(buf.size())) != 0;
    code = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    return ok;
}

}  // namespace

unsigned long process_id() { return GetCurrentProcessId(); }

void write_new_file(const fs::path& path, std::string_view content, FileMode, Flush flush) {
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
    ok = ok && (flush == Flush::No || FlushFileBuffers(h) != 0);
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
    // A reader that holds the old file open (a virus scanner or the search
    // indexer, for a moment; on older systems any reader) makes the rename
    // fail; it is tried again for a short while before that counts.
    auto deadline = std::chrono::steady_clock::now() + BUSY_WAIT;
    static std::atomic<bool> posix_works{true};
    while (true) {
        DWORD code = ERROR_SUCCESS;
        if (posix_works) {
            if (posix_rename(from, to, code)) return;
            // Not offered at all: the classic rename from now on.
            if (code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED)
                posix_works = false;
        }
        if (!posix_works) {
            if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
            code = GetLastError();
        }
        if (!busy(code) || is_folder(to) || std::chrono::steady_clock::now() >= deadline)
            fail(code, "cannot replace", to);
        std::this_thread::sleep_for(BUSY_RETRY);
    }
}

void remove_file(const fs::path& path) noexcept { DeleteFileW(path.c_str()); }

std::optional<std::string> read_file(const fs::path& path, std::error_code* error) {
    auto failed = [error](DWORD code) -> std::optional<std::string> {
        if (!error) return std::nullopt;
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            *error = std::make_error_code(std::errc::no_such_file_or_directory);
        else if (code == ERROR_DIRECTORY)
            *error = std::make_error_code(std::errc::not_a_directory);
        else
            *error = std::error_code(static_cast<int>(code), std::system_category());
        return std::nullopt;
    };
    auto deadline = std::chrono::steady_clock::now() + BUSY_WAIT;
    HANDLE h;
    while (true) {
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        DWORD code = GetLastError();
        if (!busy(code) || is_folder(path) || std::chrono::steady_clock::now() >= deadline) return failed(code);
        std::this_thread::sleep_for(BUSY_RETRY);
    }
    std::string content;
    char buf[65536];
    DWORD code = 0;
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            code = GetLastError();
            break;
        }
        if (got == 0) break;
        content.append(buf, got);
    }
    CloseHandle(h);
    if (code != 0) return failed(code);
    return content;
}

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
