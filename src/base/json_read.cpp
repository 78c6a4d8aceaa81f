#include "base/json_read.h"

#include "base/json_grammar.h"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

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

using OJson = nlohmann::ordered_json;

// Builds an ordered value from the reader's events. An object's members are
// gathered in a buffer of their level (kept for the next object there) and
// moved into the object once, at its end: the object's own vector holds
// constant keys, so growing it member by member would copy every member before.
// Small objects look their keys up by a scan; from SCAN_UP_TO members on,
// each gets a hash index.
class OrderedBuilder {
public:
    using number_integer_t = OJson::number_integer_t;
    using number_unsigned_t = OJson::number_unsigned_t;
    using number_float_t = OJson::number_float_t;
    using string_t = OJson::string_t;
    using binary_t = OJson::binary_t;

    bool null() { return put(OJson(nullptr)); }
    bool boolean(bool v) { return put(OJson(v)); }
    bool number_integer(number_integer_t v) { return put(OJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(OJson(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(OJson(v)); }
    bool string(string_t& v) { return put(OJson(std::move(v))); }
    bool binary(binary_t& v) { return put(OJson::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(OJson::object()); }
    bool start_array(std::size_t) { return open(OJson::array()); }
    bool end_object() {
        Frame& f = frames_[depth_ - 1];
        OJson::object_t::Container& members = f.value->get_ref<OJson::object_t&>();
        members.reserve(f.members.size());
        for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
        return close();
    }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        Frame& f = frames_[depth_ - 1];
        auto& members = f.members;
        std::size_t at = members.size();
        if (f.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) at = i;
        } else if (auto it = f.index.find(k); it != f.index.end()) {
            at = it->second;
        }
        if (at < members.size()) {
            f.slot = at;  // a repeated key: its last value wins
            return true;
        }
        if (!f.index.empty() || members.size() + 1 == SCAN_UP_TO) {
            if (f.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
            f.index.emplace(k, members.size());
        }
        members.emplace_back(std::move(k), nullptr);
        f.slot = members.size() - 1;
        return true;
    }

    OJson take() { return std::move(root_); }

private:
    static constexpr std::size_t SCAN_UP_TO = 16;
    struct Frame {
        OJson* value = nullptr;
        std::size_t slot = 0;  // the member the object's next value goes to
        std::vector<std::pair<std::string, OJson>> members;
        std::unordered_map<std::string, std::size_t> index;
    };

    // The place for the next value: the top, the open list's end, or the
    // member of the open object's last key. It stays where it is while it is
    // open: nothing is added beside it meanwhile.
    OJson* place(OJson&& v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.value->is_array()) {
            auto& items = f.value->get_ref<OJson::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        OJson& slot = f.members[f.slot].second;
        slot = std::move(v);
        return &slot;
    }
    bool put(OJson&& v) {
        place(std::move(v));
        return true;
    }
    bool open(OJson&& v) {
        OJson* at = place(std::move(v));
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.value = at;
        f.slot = 0;
        f.members.clear();
        f.index.clear();
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    OJson root_;
    std::vector<Frame> frames_;  // one per level ever opened; the first depth_ are open
    std::size_t depth_ = 0;
};

}  // namespace

nlohmann::ordered_json parse_ordered(std::string_view text) {
    OrderedBuilder builder;
    if (!JsonGrammar(text).read(builder)) return OJson(OJson::value_t::discarded);
    return builder.take();
}

bool identical(const OJson& a, const OJson& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    // Floating numbers by value and sign: 0.0 and -0.0 differ.
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    return a == b;
}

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
