// A small INI reader for config.ini.
//
// Rules: sections in square brackets; "key = value" or "key: value" (the first
// '=' or ':' splits); key names are case-insensitive (kept lower-case), section
// names are not; blanks around names and values are trimmed; whole lines whose
// first non-blank character is '#' or ';' are comments; a line indented deeper
// than its key continues that key's value (joined with a line feed, blank
// lines inside a value are kept, trailing ones dropped). A duplicate section or
// key, a key before any section, or any other line is a parse error.
//
// Values are templates: "%(name)s" is replaced by the value of another key of
// the same section and "%%" is a literal per-cent sign; a lone '%' is an error.
// Substitution happens when a value is read, so a bad template only fails the
// reader of that key.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::shell::ini {

// Every failure of parsing or reading carries a message ready for the user.
class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Ini {
public:
    // Parses `text`; `source` names the file in error messages.
    // Throws IniError on a parse error or on text that is not valid UTF-8.
    static Ini parse(std::string_view text, const std::string& source = "<string>");

    // Adds or replaces one value (used to lay the built-in defaults under a file).
    void set(const std::string& section, const std::string& key, std::string raw_value);
    // Lays every value of `other` over this one, key by key.
    void merge(const Ini& other);

    bool has_section(const std::string& section) const;
    bool has(const std::string& section, const std::string& key) const;
    std::vector<std::string> sections() const;
    std::vector<std::string> keys(const std::string& section) const;

    // The value as written (no substitution); nullopt when missing.
    std::optional<std::string> raw(const std::string& section, const std::string& key) const;
    // The value after substitution. Throws IniError when missing or on a bad template.
    std::string get(const std::string& section, const std::string& key) const;
    long long get_int(const std::string& section, const std::string& key) const;
    bool get_bool(const std::string& section, const std::string& key) const;

private:
    std::string interpolate(const std::string& section, const std::string& key, const std::string& value,
                            int depth) const;

    std::vector<std::string> order_;  // sections in the order first seen
    std::map<std::string, std::map<std::string, std::string>> data_;
};

// Booleans as config.ini spells them: 1/yes/true/on and 0/no/false/off, any case.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace ovrin::shell::ini
