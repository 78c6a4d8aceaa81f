// The host name: the computer's DNS host name, in UTF-8.
#ifdef _WIN32

#include <windows.h>

#include <array>
#include <string>

#include "base/files.h"
#include "base/host_name.h"

namespace ovrin::base {

std::string host_name() {
    std::array<wchar_t, 256> buf{};
    DWORD size = static_cast<DWORD>(buf.size());
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) return "";
    return path_utf8(fs::path(std::wstring(buf.data(), size)));
}

}  // namespace ovrin::base

#endif
