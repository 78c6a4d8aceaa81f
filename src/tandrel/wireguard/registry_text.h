// One member of clients.json added, replaced or removed in its text, without
// reading the whole registry into values and writing it all again (at thousands
// of clients that is most of an add's own work). Only for a text in the form
// the registry is written in: the library's dump with two blanks per level,
// where each client starts a line of its own at two blanks ("\n  \"name\": ")
// and nothing else does, since strings hold no raw line break. The result is
// byte for byte what reading the text, changing that member and writing it
// again would give.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::tandrel::wireguard {

// `text` with the member `name` set to `entry` (in its place when it is there,
// else last); nothing when the text is not in the registry's written form.
std::optional<std::string> registry_text_with(std::string_view text, const std::string& name,
                                              const nlohmann::ordered_json& entry);
// `text` without the member `name` (the same text when there is none);
// nothing when the text is not in the registry's written form.
std::optional<std::string> registry_text_without(std::string_view text, const std::string& name);

}  // namespace ovrin::tandrel::wireguard
