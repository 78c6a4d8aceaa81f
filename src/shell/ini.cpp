#include "ini.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace ovrin::shell::ini {

namespace {

constexpr int MAX_DEPTH = 10;  // a chain of substitutions longer than this is a loop

std::string where(const std::string& source, size_t lineno) {
    return source + ", line " + std::to_string(lineno) + ": ";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

size_t indent_of(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
    std::string v = base::lower(text);
    if (v == "1" || v == "yes" || v == "true" || v == "on") return true;
    if (v == "0" || v == "no" || v == "false" || v == "off") return false;
    return std::nullopt;
}

Ini Ini::parse(std::string_view text, const std::string& source) {
    if (!valid_utf8(text)) throw IniError(source + ": not valid UTF-8 text");
    // Editors on Windows like to start UTF-8 files with a byte-order mark.
    if (base::starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);

    Ini ini;
    std::string section;      // empty: no section yet
    std::string key;          // the key that continuation lines extend; empty: none
    std::vector<std::string> value_lines;
    size_t key_indent = 0;
    std::vector<std::pair<std::string, std::string>> seen_keys;  // (section, key) in this text
    std::vector<std::string> seen_sections;

    auto finish_value = [&] {
        if (key.empty()) return;
        std::string joined = base::join(value_lines, "\n");
        while (!joined.empty() && (joined.back() == '\n' || joined.back() == ' ' || joined.back() == '\t'))
            joined.pop_back();
        ini.data_[section][key] = joined;
        key.clear();
        value_lines.clear();
    };

    size_t lineno = 0;
    for (const std::string& line : base::split_lines(text)) {
        ++lineno;
        std::string stripped = base::trim(line);
        if (stripped.empty()) {
            // Blank lines inside a value belong to it; trailing ones are dropped at the end.
            if (!key.empty()) value_lines.emplace_back();
            continue;
        }
        if (stripped[0] == '#' || stripped[0] == ';') continue;

        size_t indent = indent_of(line);
        if (!key.empty() && indent > key_indent) {
            value_lines.push_back(stripped);
            continue;
        }
        finish_value();
        key_indent = indent;

        if (stripped.front() == '[') {
            if (stripped.size() < 3 || stripped.back() != ']')
                throw IniError(where(source, lineno) + "malformed section header " + base::repr(stripped));
            std::string name = stripped.substr(1, stripped.size() - 2);
            if (std::find(seen_sections.begin(), seen_sections.end(), name) != seen_sections.end())
                throw IniError(where(source, lineno) + "section " + base::repr(name) + " already exists");
            seen_sections.push_back(name);
            if (!ini.data_.count(name)) ini.order_.push_back(name);
            ini.data_[name];
            section = name;
            continue;
        }
        if (section.empty())
            throw IniError(where(source, lineno) + "no section header before " + base::repr(stripped));

        size_t split = stripped.find_first_of("=:");
        if (split == std::string::npos)
            throw IniError(where(source, lineno) + "not a section, key or comment: " + base::repr(stripped));
        std::string name = base::lower(base::trim(std::string_view(stripped).substr(0, split)));
        if (name.empty()) throw IniError(where(source, lineno) + "key without a name: " + base::repr(stripped));
        std::pair<std::string, std::string> id{section, name};
        if (std::find(seen_keys.begin(), seen_keys.end(), id) != seen_keys.end())
            throw IniError(where(source, lineno) + "key " + base::repr(name) + " already exists in section " +
                           base::repr(section));
        seen_keys.push_back(id);
        key = name;
        value_lines = {base::trim(std::string_view(stripped).substr(split + 1))};
    }
    finish_value();
    return ini;
}

void Ini::set(const std::string& section, const std::string& key, std::string raw_value) {
    if (!data_.count(section)) order_.push_back(section);
    data_[section][base::lower(key)] = std::move(raw_value);
}

void Ini::merge(const Ini& other) {
    for (const std::string& s : other.order_) {
        if (!data_.count(s)) order_.push_back(s);
        auto& mine = data_[s];
        for (const auto& [k, v] : other.data_.at(s)) mine[k] = v;
    }
}

bool Ini::has_section(const std::string& section) const { return data_.count(section) > 0; }

bool Ini::has(const std::string& section, const std::string& key) const { return raw(section, key).has_value(); }

std::vector<std::string> Ini::sections() const { return order_; }

std::vector<std::string> Ini::keys(const std::string& section) const {
    std::vector<std::string> out;
    auto it = data_.find(section);
    if (it != data_.end())
        for (const auto& kv : it->second) out.push_back(kv.first);
    return out;
}

std::optional<std::string> Ini::raw(const std::string& section, const std::string& key) const {
    auto s = data_.find(section);
    if (s == data_.end()) return std::nullopt;
    auto k = s->second.find(base::lower(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

std::string Ini::get(const std::string& section, const std::string& key) const {
    auto value = raw(section, key);
    if (!value) throw IniError("no key " + base::repr(key) + " in section " + base::repr(section));
    return interpolate(section, key, *value, 1);
}

std::string Ini::interpolate(const std::string& section, const std::string& key, const std::string& value,
                             int depth) const {
    if (depth > MAX_DEPTH)
        throw IniError("substitution too deep in key " + base::repr(key) + " of section " + base::repr(section));
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        size_t p = value.find('%', i);
        if (p == std::string::npos) {
            out.append(value, i);
            break;
        }
        out.append(value, i, p - i);
        std::string_view rest = std::string_view(value).substr(p);
        if (rest.size() >= 2 && rest[1] == '%') {
            out += '%';
            i = p + 2;
            continue;
        }
        size_t close = rest.find(')');
        if (rest.size() < 2 || rest[1] != '(' || close == std::string_view::npos || close == 2 ||
            close + 1 >= rest.size() || rest[close + 1] != 's') {
            throw IniError("bad substitution in key " + base::repr(key) + " of section " + base::repr(section) +
                           ": " + base::repr(rest) + " (write %% for a per-cent sign)");
        }
        std::string ref = base::lower(rest.substr(2, close - 2));
        auto target = raw(section, ref);
        if (!target)
            throw IniError("key " + base::repr(key) + " of section " + base::repr(section) + " refers to " +
                           base::repr(ref) + ", which does not exist");
        out += interpolate(section, ref, *target, depth + 1);
        i = p + close + 2;
    }
    return out;
}

long long Ini::get_int(const std::string& section, const std::string& key) const {
    std::string v = base::trim(get(section, key));
    std::string_view digits = v;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw IniError("key " + base::repr(key) + " of section " + base::repr(section) +
                       " is not a whole number: " + base::repr(v));
    return n;
}

bool Ini::get_bool(const std::string& section, const std::string& key) const {
    std::string v = get(section, key);
    auto b = parse_bool(v);
    if (!b)
        throw IniError("key " + base::repr(key) + " of section " + base::repr(section) +
                       " is not a boolean: " + base::repr(v));
    return *b;
}

}  // namespace ovrin::shell::ini
