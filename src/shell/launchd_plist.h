// The property list of a launchd job (/Library/LaunchDaemons/<label>.plist), as
// the start at boot and the macOS WireGuard server write it: built and written
// by libplist in its XML form, the keys in the order given. No libplist type
// shows here, so the callers compile where libplist has no build.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ovrin::shell::launchd {

using Strings = std::vector<std::string>;                        // an array of strings
using Names = std::vector<std::pair<std::string, std::string>>;  // a dictionary of strings

struct Key {
    std::string name;
    std::variant<std::string, bool, Strings, Names> value;
};

// The XML text of a dictionary of these keys. Throws std::runtime_error when
// libplist cannot write it.
std::string property_list(const std::vector<Key>& keys);

}  // namespace ovrin::shell::launchd
