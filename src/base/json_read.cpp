#include "base/json_read.h"

namespace ovrin::base {

namespace json_detail {

namespace {

// Deepest nesting of the text, stopping as soon as it passes `limit`. Brackets
// inside strings do not count; for a text that is not JSON the figure is only
// an estimate, but the parser refuses such a text anyway.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

const char* kind_name(nlohmann::json::value_t type) {
    using T = nlohmann::json::value_t;
    switch (type) {
        case T::object: return "an object";
        case T::array: return "a list";
        case T::string: return "a text";
        case T::boolean: return "a truth value";
        case T::null: return "null";
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float: return "a number";
        default: return "not a JSON value";
    }
}

}  // namespace

std::optional<std::string> shape_refusal(std::string_view text, std::string_view what, JsonLimits limits) {
    if (text.size() > limits.max_bytes)
        return std::string(what) + " is too large (" + std::to_string(text.size()) + " bytes, at most " +
               std::to_string(limits.max_bytes) + ")";
    if (!nesting_within(text, limits.max_depth))
        return std::string(what) + " is nested deeper than " + std::to_string(limits.max_depth) + " levels";
    return std::nullopt;
}

std::optional<std::string> top_refusal(nlohmann::json::value_t type, std::string_view what, JsonTop top) {
    using T = nlohmann::json::value_t;
    if (top == JsonTop::Object && type != T::object)
        return std::string(what) + " is " + kind_name(type) + " where a record ({...}) was expected";
    if (top == JsonTop::Array && type != T::array)
        return std::string(what) + " is " + kind_name(type) + " where a list ([...]) was expected";
    return std::nullopt;
}

}  // namespace json_detail

}  // namespace ovrin::base
