/*
 * Checks the two text-to-number parsers against tables of inputs and expected results, where an
 * empty optional means the text must be refused. Both parsers take the whole text or nothing, so a
 * blank, a second sign or a trailing letter refuses it. They differ at the limits: an integer
 * outside its type is refused, while a decimal is refused when too large and becomes 0.0 when too
 * small.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using ovrin::base::decimal_number;
using ovrin::base::whole_number;

TEST(Numbers, WholeNumbersAreTheWholeTextAndInRange) {
    struct Case {
        std::string text;
        std::optional<int> expected;
    } cases[] = {
        {"0", 0},           {"51820", 51820},     {"-7", -7},           {"+7", 7},
        {"2147483647", 2147483647},               {"-2147483648", std::numeric_limits<int>::min()},
        {"2147483648", {}}, {std::string(400, '9'), {}},               {"", {}},
        {"+", {}},          {"-", {}},            {"++1", {}},          {"+-1", {}},
        {" 1", {}},         {"1 ", {}},           {"1.5", {}},          {"1e3", {}},
        {"0x10", {}},       {"12abc", {}},        {"١٢", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_number<int>(c.text), c.expected) << c.text.substr(0, 20);
    // The range is that of the requested type: 65536 must not wrap to 0, nor -1 to 65535.
    EXPECT_EQ(whole_number<uint16_t>("65535"), 65535);
    EXPECT_EQ(whole_number<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(whole_number<uint16_t>("-1"), std::nullopt);
}

TEST(Numbers, DecimalsAreFiniteAndNeverThrow) {
    // 400 sevens overflow a double, and 400 zeros after the point put the final 1 below the
    // smallest one.
    const std::string digits(400, '7'), zeros(400, '0');
    struct Case {
        std::string text;
        std::optional<double> expected;
    } cases[] = {
        {"1.5", 1.5},          {"-1.5", -1.5},            {"+2", 2.0},             {".5", 0.5},
        {"-.5", -0.5},         {"1.", 1.0},               {"1e3", 1000.0},         {"1.0e+3", 1000.0},
        {"2E-2", 0.02},        {digits, {}},              {"-" + digits, {}},      {digits + ".5", {}},
        {"1e400", {}},         {"0.0001e400", {}},        {"1e" + digits, {}},     {"0." + zeros + "1", 0.0},
        {"1e-400", 0.0},       {digits + "e-" + digits, 0.0},                     {"1000e-310", 1e-307},
        {"inf", {}},           {"nan", {}},               {"-inf", {}},            {"0x1p3", {}},
        {"", {}},              {".", {}},                 {"-", {}},               {"1e", {}},
        {" 1", {}},            {"1,5", {}},               {"1.5x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_number(c.text), c.expected) << c.text.substr(0, 20);
}
