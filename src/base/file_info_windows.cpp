// File stamps from the file's handle (volume serial, file index, size, last
// write and change times); folder rights by opening the folder for listing.
#ifdef _WIN32

#include <windows.h>

#include "base/file_info.h"

namespace ovrin::base {

namespace {

// Opens for attributes only, letting others read, write, rename and delete meanwhile.
HANDLE open_for(const fs::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::uint64_t joined(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

// Windows counts in 100 ns steps.
std::int64_t nanoseconds(std::int64_t ticks) { return ticks * 100; }

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
    HANDLE h = open_for(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool ok = GetFileInformationByHandle(h, &info) &&
                    GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return FileStamp{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                     static_cast<std::int64_t>(joined(info.nFileSizeHigh, info.nFileSizeLow)),
                     nanoseconds(basic.LastWriteTime.QuadPart), nanoseconds(basic.ChangeTime.QuadPart)};
}

bool can_read_folder(const fs::path& path) {
    HANDLE h = open_for(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace ovrin::base

#endif
