#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ovrin::base {

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    // Only whitespace, or nothing at all. Past this check a last non-blank character must exist,
    // so e is valid: "  a b " gives b = 2, e = 4 and a length of 3.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F would be where char is signed. Mapping goes byte by byte,
    // so the length stays the same.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Keeps empty fields: "a..b" on '.' gives "a", "", "b", and an empty input gives one empty string.
// The result therefore always has at least one element, and join with the same separator restores
// the input.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Unlike split, a final newline opens no extra line and empty text gives no lines: "a\r\n\nb\n"
// becomes "a", "", "b".
std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t p = s.find('\n', start);
        std::string_view line = s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string first_chars(const std::string& s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so only the other bytes begin a
        // character. The cut falls just before character n + 1 and never inside a sequence: for
        // bytes 61 C3 B1 62 and n = 2 it stops at i = 3 and keeps 61 C3 B1.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first: otherwise the unsigned subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` and the code
// point it encodes; 0 when the first byte does not begin one.
size_t utf8_sequence(std::string_view s, char32_t& cp) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below
        if (b0 == 0xED) hi = 0x9F;  // surrogates above
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong below
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
        return 0;  // a continuation byte, C0/C1 (overlong two-byte forms) or F5-FF
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        unsigned char b = byte(i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

// Characters that are valid but would break a line or how it reads.
bool hidden_control(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F)                         // C1 controls, NEL among them
           || cp == 0x061C || cp == 0x200E || cp == 0x200F    // bidirectional marks
           || cp == 0x2028 || cp == 0x2029                    // line and paragraph separators
           || (cp >= 0x202A && cp <= 0x202E)                  // embeddings and overrides
           || (cp >= 0x2066 && cp <= 0x2069);                 // isolates
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Appends `s` escaped as log_safe does; `quote`, when not 0, and the backslash
// escaped too (the quoted form).
void append_escaped(std::string& out, std::string_view s, char quote) {
    char buf[12];
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (plain_byte(c)) {
            if (quote && (c == '\\' || c == static_cast<unsigned char>(quote))) out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        char32_t cp = 0;
        size_t n = c < 0x80 ? 0 : utf8_sequence(s.substr(i), cp);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);  // a control, or a byte of no valid sequence
            out += buf;
            ++i;
        } else if (hidden_control(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
}

}  // namespace

bool is_log_safe(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (plain_byte(c)) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = c < 0x80 ? 0 : utf8_sequence(s.substr(i), cp);
        if (n == 0 || hidden_control(cp)) return false;
        i += n;
    }
    return true;
}

std::string log_safe(std::string_view s) {
    if (is_log_safe(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    append_escaped(out, s, 0);
    return out;
}

std::string repr(std::string_view s) {
    char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string out(1, q);
    append_escaped(out, s, q);
    out += q;
    return out;
}

std::string format_named(std::string_view t, const std::vector<std::pair<std::string, std::string>>& vars) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        // Doubled braces are tested before placeholders, otherwise "{{" would be taken for the
        // start of a name. With n = 3 and no m, "{{{n}}} {m}" becomes "{3} {m}".
        if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
            out += '}';
            ++i;
        } else if (c == '{') {
            size_t close = t.find('}', i + 1);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            std::string_view name = t.substr(i + 1, close - i - 1);
            auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; });
            if (it == vars.end()) {
                out.append(t.substr(i, close - i + 1));
            } else {
                out += it->second;
            }
            // Continues after the closing brace; the inserted value is not searched for
            // placeholders of its own.
            i = close;
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_encoded(std::string_view s, std::string_view kept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string powershell_quoted(std::string_view s) {
    // U+2018, U+2019, U+201A and U+201B close a single-quoted string just as
    // the apostrophe does; in UTF-8 they are E2 80 98 to E2 80 9B.
    std::string out = "'";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\'') {
            out += "''";
        } else if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] >= '\x98' &&
                   s[i + 2] <= '\x9B') {
            // Copies all three bytes twice, since doubling a single byte would break the UTF-8
            // sequence. The i += 2 below, with the loop's own step, moves past the whole
            // character.
            std::string_view quote = s.substr(i, 3);
            out.append(quote);
            out.append(quote);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out + "'";
}

}  // namespace ovrin::base
