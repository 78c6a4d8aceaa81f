// Reading JSON text that comes from outside the process: backend answers,
// channel frames, and files other programs or users can write. Every such text
// is read here, with a bound on its size and on how deep it nests: the JSON
// values recurse once per level when copied or written, so a text nested a few
// hundred thousand levels deep would overflow the stack wherever it went next.
// Refusals say what was wrong in our own words, never the library's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace ovrin::base {

// Deep enough for every record we exchange (they are a handful of levels deep).
inline constexpr int JSON_MAX_DEPTH = 256;
// Large enough for a clients.json of tens of thousands of clients.
inline constexpr std::size_t JSON_MAX_BYTES = 64u * 1024 * 1024;

struct JsonLimits {
    std::size_t max_bytes = JSON_MAX_BYTES;
    int max_depth = JSON_MAX_DEPTH;
};

// The value the text must hold at its top.
enum class JsonTop { Any, Object, Array };

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json_detail {
std::optional<std::string> shape_refusal(std::string_view text, std::string_view what, JsonLimits limits);
std::optional<std::string> top_refusal(nlohmann::json::value_t type, std::string_view what, JsonTop top);
// The library's reader checks every key of an ordered object against all the
// keys before it, so an object of N members costs N^2/2 comparisons (clients.json
// holds one member per client), and its lexer is slow on large files. This one
// reads the text with json_grammar and finds repeated keys through a hash index,
// and gives the same value: members in text order, a repeated key keeps its
// first place and its last value. A discarded value when the text is not JSON.
nlohmann::ordered_json parse_ordered(std::string_view text);

// The same value to the last detail: the same kind at every level (a whole
// number read as unsigned stays unsigned), members in the same order. For
// checking that our reader gives what the library's does.
bool identical(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

template <class J>
J parse_value(std::string_view text) {
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) return parse_ordered(text);
    else return J::parse(text, nullptr, false);
}
}  // namespace json_detail

// The value of `text`; otherwise JsonError saying "<what> is ...", where `what`
// names the text for the user ("the answer of https://...", a file's path).
template <class J = nlohmann::ordered_json>
J parse_json(std::string_view text, std::string_view what, JsonTop top = JsonTop::Any, JsonLimits limits = {}) {
    if (auto why = json_detail::shape_refusal(text, what, limits)) throw JsonError(*why);
    J value = json_detail::parse_value<J>(text);
    if (value.is_discarded()) throw JsonError(std::string(what) + " is not valid JSON");
    if (auto why = json_detail::top_refusal(value.type(), what, top)) throw JsonError(*why);
    return value;
}

// The value of `text`, or nothing for any text parse_json refuses.
template <class J = nlohmann::ordered_json>
std::optional<J> try_parse_json(std::string_view text, JsonTop top = JsonTop::Any, JsonLimits limits = {}) {
    if (json_detail::shape_refusal(text, {}, limits)) return std::nullopt;
    J value = json_detail::parse_value<J>(text);
    if (value.is_discarded() || json_detail::top_refusal(value.type(), {}, top)) return std::nullopt;
    return value;
}

}  // namespace ovrin::base
