// The JSON grammar, read straight from the text into a handler's events (the
// events of nlohmann's SAX interface: null, boolean, number_integer,
// number_unsigned, number_float, string, start_object, key, end_object,
// start_array, end_array). It accepts exactly the texts the library's reader
// accepts and gives the same values: a UTF-8 byte order mark is skipped, strings
// must be well-formed UTF-8 without raw control characters, whole numbers that
// do not fit 64 bits become floating numbers, a floating number out of range
// refuses the text, and a NUL byte after the value ends the text. Large files (clients.json) are read several times
// faster than through the library's reader, which copies every character into
// two buffers on its way.
//
// It does not recurse (the open levels are a vector of brackets), so a deep
// text costs no stack; the caller still bounds the depth (json_read's shape
// check), since the values it builds recurse when copied or freed.
#pragma once

#include <nlohmann/json.hpp>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::base::json_detail {

class JsonGrammar {
public:
    explicit JsonGrammar(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // False (the handler may hold a partial value) when the text is not JSON.
    template <class Handler>
    bool read(Handler& h) {
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return false;
            p_ += 3;
        }
        std::vector<char> open;  // '{' or '[' per open level
        bool need_value = true;
        while (true) {
            skip_space();
            if (need_value) {
                if (p_ == end_) return false;
                char c = *p_;
                if (c == '{' || c == '[') {
                    ++p_;
                    const bool object = c == '{';
                    if (!(object ? h.start_object(std::size_t(-1)) : h.start_array(std::size_t(-1)))) return false;
                    skip_space();
                    if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                        ++p_;
                        if (!(object ? h.end_object() : h.end_array())) return false;
                        need_value = false;
                        continue;
                    }
                    open.push_back(c);
                    if (object && !member_key(h)) return false;
                    continue;
                }
                if (!scalar(h)) return false;
                need_value = false;
                continue;
            }
            // After a value: the end of the text, a separator or a closing bracket.
            // The library takes a NUL byte for the end of the text (what follows is
            // not read), and so does this reader.
            if (open.empty()) return p_ == end_ || *p_ == '\0';
            if (p_ == end_) return false;
            char c = *p_++;
            if (c == ',') {
                if (open.back() == '{' && !member_key(h)) return false;
                need_value = true;
            } else if (c == '}' && open.back() == '{') {
                open.pop_back();
                if (!h.end_object()) return false;
            } else if (c == ']' && open.back() == '[') {
                open.pop_back();
                if (!h.end_array()) return false;
            } else {
                return false;
            }
        }
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // `"key"` and its colon, the value still to come.
    template <class Handler>
    bool member_key(Handler& h) {
        skip_space();
        std::string key;
        if (p_ == end_ || *p_ != '"' || !string_body(key) || !h.key(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    template <class Handler>
    bool scalar(Handler& h) {
        char c = *p_;
        if (c == '"') {
            std::string s;
            return string_body(s) && h.string(s);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(h);
        if (word("true")) return h.boolean(true);
        if (word("false")) return h.boolean(false);
        if (word("null")) return h.null();
        return false;
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hex digits after "\u"; -1 when they are not.
    int code_unit() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Length of the well-formed UTF-8 sequence at p_ (its first byte 0x80 or
    // above), or 0.
    std::size_t utf8_length() const {
        auto at = [&](std::ptrdiff_t i) { return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u; };
        auto tail = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            unsigned b = at(i);
            return b >= lo && b <= hi;
        };
        unsigned b = at(0);
        if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
        if (b == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return tail(1) && tail(2) ? 3 : 0;
        if (b == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
        if (b == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
        if (b >= 0xF1 && b <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
        if (b == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
        return 0;
    }

    // From the opening quote at p_ to past the closing one.
    bool string_body(std::string& out) {
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ != end_) {
                auto b = static_cast<unsigned char>(*p_);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            auto b = static_cast<unsigned char>(*p_);
            if (b == '"') {
                ++p_;
                return true;
            }
            if (b < 0x20) return false;
            if (b >= 0x80) {
                std::size_t n = utf8_length();
                if (n == 0) return false;
                out.append(p_, n);
                p_ += n;
                continue;
            }
            // An escape.
            if (end_ - p_ < 2) return false;
            char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    int u = code_unit();
                    if (u < 0) return false;
                    std::uint32_t cp = static_cast<std::uint32_t>(u);
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int low = code_unit();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    template <class Handler>
    bool number(Handler& h) {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (digit(*p_)) {
            while (p_ != end_ && digit(*p_)) ++p_;
        } else {
            return false;
        }
        const char* int_end = p_;
        bool whole = true;
        if (p_ != end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (whole) {
            // Exact in 64 bits, else read as a floating number as the library does.
            std::uint64_t v = 0;
            bool fits = true;
            for (const char* d = start + (negative ? 1 : 0); d != int_end; ++d) {
                auto n = static_cast<std::uint64_t>(*d - '0');
                if (v > (UINT64_MAX - n) / 10) {
                    fits = false;
                    break;
                }
                v = v * 10 + n;
            }
            if (fits && !negative) return h.number_unsigned(v);
            if (fits && v <= std::uint64_t{1} << 63)
                return h.number_integer(v == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(v));
        }
        // strtod with the decimal point of the current locale, as the library reads them.
        std::string token(start, p_);
        const char point = *std::localeconv()->decimal_point;
        if (point != '.')
            for (char& c : token)
                if (c == '.') c = point;
        double f = std::strtod(token.c_str(), nullptr);  // number-ok: a token the grammar checked
        if (!std::isfinite(f)) return false;  // out of range
        return h.number_float(f, token);
    }

    const char* p_;
    const char* end_;
};

}  // namespace ovrin::base::json_detail
