#include "base/numbers.h"

#include <cctype>
#include <cmath>
#include <string>

namespace ovrin::base {

namespace {

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// For a text from_chars found out of range: whether it is too large (rather
// than too small). Its digits and exponent decide: the position of the first
// significant digit, moved by the exponent.
bool too_large(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // The first significant digit stands for 10^(position - 1).
    long long int_digits = 0, fraction_zeros = 0;
    bool seen = false, point = false;
    for (; i < s.size() && (digit(s[i]) || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            point = true;
        } else if (seen) {
            if (!point) ++int_digits;
        } else if (s[i] == '0') {
            if (point) ++fraction_zeros;
        } else {
            seen = true;
            if (!point) int_digits = 1;
        }
    }
    long long position = int_digits > 0 ? int_digits : -fraction_zeros;
    if (!seen) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        long long exponent = 0;
        for (; i < s.size() && digit(s[i]); ++i)
            if (exponent < 100'000'000) exponent = exponent * 10 + (s[i] - '0');
        position += negative ? -exponent : exponent;
    }
    return position > 0;
}

}  // namespace

std::optional<double> decimal_number(std::string_view text) {
    std::string s(text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    // from_chars wants a digit before the point, and takes no sign but '-'.
    size_t at = !s.empty() && s[0] == '-' ? 1 : 0;
    if (at + 1 < s.size() && s[at] == '.' && digit(s[at + 1])) s.insert(at, "0");
    if (at >= s.size() || !(digit(s[at]))) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        if (too_large(s)) return std::nullopt;
        return at ? -0.0 : 0.0;
    }
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace ovrin::base
