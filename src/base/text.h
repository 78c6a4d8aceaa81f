// Small text helpers used all over: trimming, case, splitting, quoted forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovrin::base {

std::string trim(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::vector<std::string> split_lines(std::string_view s);  // on \n, dropping a trailing \r
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Text that stays one log line and valid UTF-8 whatever it holds. Valid UTF-8
// passes byte for byte, except what could end the line, move a terminal's
// cursor or reorder what a reader sees: control characters (\n, \r, \t, else
// \xNN), C1 controls, the line and paragraph separators and the bidirectional
// controls (\uNNNN), and every byte that is not part of a valid UTF-8 sequence
// (stray or cut sequences, overlong forms, surrogates, beyond U+10FFFF: \xNN).
// Backslashes stay as they are, so a text escaped once comes back unchanged.
std::string log_safe(std::string_view s);
// Whether log_safe(s) == s, without building it.
bool is_log_safe(std::string_view s);

// The quoted form used in log lines: between single quotes (double quotes when the
// text holds a single quote and no double quote), the quote and backslash
// escaped, and everything log_safe escapes escaped the same way.
std::string repr(std::string_view s);

// Percent-encoding: ASCII letters and digits and the bytes of `kept` stay,
// every other byte becomes %XX (upper-case hex).
std::string percent_encoded(std::string_view s, std::string_view kept);

// Text for an XML element: &, < and > escaped.
std::string xml_escape(std::string_view s);

// A PowerShell single-quoted string holding `s` as plain data. Every quote
// character PowerShell ends such a string with (the ASCII apostrophe and the
// typographic single quotes) is doubled.
std::string powershell_quoted(std::string_view s);

// Replaces every {name} by its value; "{{" and "}}" stand for literal braces.
// Unknown names are left as written.
std::string format_named(std::string_view tmpl,
                         const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace ovrin::base
