// Members of JSON values whose shape nobody guarantees (settings, credentials,
// records and commands other programs write): each reader says what it makes of
// a member that is missing, null or of another type, and none of them throws.
// Works on nlohmann::json and nlohmann::ordered_json alike.
#pragma once

#include <string>

namespace ovrin::base {

// JSON truth as Python has it: null, false, 0, "", [] and {} are false.
template <class Json>
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.template get<bool>();
    if (v.is_number_integer()) return v.template get<long long>() != 0;
    if (v.is_number_unsigned()) return v.template get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.template get<double>() != 0.0;
    if (v.is_string()) return !v.template get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A string member as it is; "" when it is missing or no string, or `obj` is no object.
template <class Json>
std::string string_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// A string member as it is, an integer member in decimal; "" otherwise.
template <class Json>
std::string string_or_integer_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->template get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->template get<unsigned long long>());
    if (it->is_number_integer()) return std::to_string(it->template get<long long>());
    return {};
}

// A value as a person wrote it: a string as it is, anything else as JSON text.
template <class Json>
std::string value_text(const Json& v) {
    return v.is_string() ? v.template get<std::string>() : v.dump();
}

// value_text of a member; "" when it is missing or null, or `obj` is no object.
template <class Json>
std::string member_text(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return value_text(*it);
}

// value_text of a member that is truthy; `dflt` when it is missing or not.
template <class Json>
std::string truthy_member_text_or(const Json& obj, const char* key, const std::string& dflt) {
    if (!obj.is_object()) return dflt;
    auto it = obj.find(key);
    if (it == obj.end() || !truthy(*it)) return dflt;
    return value_text(*it);
}

// Whether a member is the boolean true.
template <class Json>
bool true_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->template get<bool>();
}

}  // namespace ovrin::base
