// JSON text as the backend and the other side of our files expect it: one line,
// ", " between members and ": " after keys, non-ASCII characters escaped as \uXXXX.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ovrin::base {

using ojson = nlohmann::ordered_json;

std::string dumps(const ojson& value);
std::string dumps(const nlohmann::json& value);

}  // namespace ovrin::base
