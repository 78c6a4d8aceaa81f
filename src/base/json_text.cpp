/*
 * Builds JSON text by walking the value recursively and appending to one string, because
 * nlohmann's compact dump leaves out the spaces after commas and colons. Both public overloads
 * share one template: containers recurse, and strings and other scalars go through nlohmann's
 * dump. Members come out in insertion order for ojson and in key order for plain json.
 */
#include "base/json_text.h"

#include <cstdio>

namespace ovrin::base {

namespace {

// Invalid UTF-8 becomes the escaped replacement character instead of an exception.
void put_string(std::string& out, const std::string& s) {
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
                // The separator goes before each member but the first, so {"a":[1,2]} gives {"a":
                // [1, 2]} and an empty object gives {}.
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
