#include "base/json_text.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ovrin::base {

namespace {

// Printable ASCII other than the quote and the backslash: written as it is.
bool plain(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

void put_string(std::string& out, const std::string& s) {
    // Most texts (names, addresses, dates) need no escaping, and a status
    // message holds tens of thousands of them.
    if (plain(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // nlohmann's own escaping with ensure_ascii gives exactly \uXXXX (and
    // surrogate pairs); reuse it for the string alone.
    out += nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

template <class J>
void put(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                put_string(out, it.key());
                out += ": ";
                put(out, it.value());
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                put(out, e);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::string:
            put_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::null:
            out += "null";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        default:
            out += v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace

std::string dumps(const ojson& value) {
    std::string out;
    put(out, value);
    return out;
}

std::string dumps(const nlohmann::json& value) {
    std::string out;
    put(out, value);
    return out;
}

}  // namespace ovrin::base
