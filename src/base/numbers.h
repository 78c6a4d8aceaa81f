// Numbers read from text that comes from outside (settings, tool output, peers):
// the whole text must be the number, and nothing here throws. A text that is
// not a number, or one beyond the type's range, is no value.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace ovrin::base {

// An optional sign ('+' only where T is unsigned too), then decimal digits; no
// spaces, no fraction.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal number with optional sign, fraction and exponent ("-1.5", "2e3",
// ".5"), finite. Beyond the range of a double it is no value; closer to zero
// than the smallest double it is zero.
std::optional<double> decimal_number(std::string_view text);

}  // namespace ovrin::base
