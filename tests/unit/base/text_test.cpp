/*
 * Pins down the exact output of the text helpers on fixed inputs, from JSON writing and quoting to
 * splitting and cutting by characters.
 */
#include "base/json_text.h"
#include "base/text.h"

#include <gtest/gtest.h>

using namespace ovrin::base;

TEST(JsonText, SeparatorsOrderAndAsciiEscapes) {
    ojson v = ojson::object();
    v["zeta"] = 1;
    // The emoji lies above U+FFFF, so its escape is the surrogate pair d83d, de00, while ñ and €
    // take one escape each.
    v["alpha"] = ojson::array({true, nullptr, "ñ€😀"});
    v["nested"] = {{"b", 2.5}, {"a", "x\"y"}};
    EXPECT_EQ(dumps(v),
              R"({"zeta": 1, "alpha": [true, null, "\u00f1\u20ac\ud83d\ude00"], "nested": {"b": 2.5, "a": "x\"y"}})");
    EXPECT_EQ(dumps(ojson::object()), "{}");
    EXPECT_EQ(dumps(ojson::array()), "[]");
}

// Single quotes are the rule; "it's" switches to double quotes, but a text holding both kinds
// keeps single ones and escapes the apostrophe.
TEST(Text, ReprQuotesLikeOurLogLines) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"line\nnext\t", "'line\\nnext\\t'"},
        {std::string("\x01"), "'\\x01'"},
        {"back\\slash", "'back\\\\slash'"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.in;
}

TEST(Text, FormatNamedWithDoubledBraces) {
    EXPECT_EQ(format_named("Hola {name}, {{x}} {missing}", {{"name", "Ana"}}), "Hola Ana, {x} {missing}");
    // Inserted values are not scanned again, so the "{b}" put in for b stays as text.
    EXPECT_EQ(format_named("{a}{b}", {{"a", "1"}, {"b", "{b}"}}), "1{b}");
}

TEST(Text, SplitTrimLines) {
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(iequals("PrivateKey", "privatekey"));
}

TEST(Text, FirstCharsNeverCutsACharacterInTwo) {
    // "Ñandú" is five characters but seven bytes in UTF-8.
    EXPECT_EQ(first_chars("Ñandú-casa", 5), "Ñandú");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    EXPECT_EQ(first_chars("€€€", 0), "");
}
