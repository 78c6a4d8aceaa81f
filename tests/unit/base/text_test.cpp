/*
 * Checks the JSON writer and the text helpers by comparing their results with exact expected
 * strings. dumps() is held against literal text for its separators and key order, and against the
 * JSON library's own dump() for single values. The helpers for quoting, log lines, placeholders,
 * splitting, cutting and percent encoding get inputs at the edges of UTF-8 and of their escaping
 * rules.
 */
#include "base/json_text.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace ovrin::base;

TEST(JsonText, SeparatorsOrderAndAsciiEscapes) {
    ojson v = ojson::object();
    v["zeta"] = 1;
    v["alpha"] = ojson::array({true, nullptr, "ñ€😀"});
    v["nested"] = {{"b", 2.5}, {"a", "x\"y"}};
    // Keys come out in the order they were inserted, zeta before alpha. A character above U+FFFF
    // needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give d83d and lower
    // ten give de00.
    EXPECT_EQ(dumps(v),
              R"({"zeta": 1, "alpha": [true, null, "\u00f1\u20ac\ud83d\ude00"], "nested": {"b": 2.5, "a": "x\"y"}})");
    EXPECT_EQ(dumps(ojson::object()), "{}");
    EXPECT_EQ(dumps(ojson::array()), "[]");
}

// Every single value is written as the library writes it with ASCII escapes:
// the texts and numbers written directly must not differ from it.
TEST(JsonText, ValuesAsTheLibraryWritesThem) {
    const ojson values[] = {"plain text 10.8.0.2:51820",
                            "",
                            "quote\" and back\\slash",
                            "tab\tnew\nline",
                            std::string("\x1f\x7f", 2),
                            "ñandú",
                            std::string("bad \xff\xc3 utf-8"),
                            true,
                            false,
                            nullptr,
                            0,
                            std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::uint64_t>::max(),
                            -1,
                            2.5,
                            1e300};
    for (const auto& v : values) {
        // -1 asks for no indentation and true for ASCII escapes; the replace handler writes U+FFFD
        // for broken UTF-8, where the library's default throws. This comparison suits single
        // values: for an array dump(-1) puts no blank after a comma, and dumps() does.
        EXPECT_EQ(dumps(v), v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) << v.type_name();
        nlohmann::json plain = v;
        EXPECT_EQ(dumps(plain), plain.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    }
}

// repr() uses single quotes unless the text holds a single quote and no double one. With both
// kinds it keeps single quotes and escapes the inner ones. Control characters, direction overrides
// and broken bytes become escapes, while other UTF-8 stays readable.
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
        {"Ñandú €😀", "'Ñandú €😀'"},
        {"\xc2\x85\xe2\x80\xae", "'\\u0085\\u202e'"},
        {"bin\xff\x80", "'bin\\xff\\x80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.in;
}

// Values from outside as they reach a log line: whatever they hold, the result
// is one line of valid UTF-8, and ordinary text stays byte for byte.
TEST(Text, LogSafeKeepsOneLineOfValidUtf8) {
    // Some inputs are split into adjacent literals because a hex escape takes in every hex digit
    // that follows: without the split, the letter b after \x85 would become part of the escape.
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"plain", "phone-1 (10.8.0.2)", "phone-1 (10.8.0.2)"},
        {"Spanish and other scripts", "Ñandú-casa año €, 東京, Ελλάδα, 😀", "Ñandú-casa año €, 東京, Ελλάδα, 😀"},
        {"backslashes and quotes stay", R"(C:\Program Files\x 'a' "b")", R"(C:\Program Files\x 'a' "b")"},
        {"line feed", "n1\nPreUp = touch /tmp/x", "n1\\nPreUp = touch /tmp/x"},
        {"carriage return", "a\r\nb", "a\\r\\nb"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1: next line and CSI", "a\xc2\x85" "b\xc2\x9b", "a\\u0085b\\u009b"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\u202egnp.exe"},
        {"bidi marks and embeddings", "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xd8\x9c",
         "\\u200e\\u200f\\u202a\\u061c"},
        {"isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"stray continuation byte", "a\x80" "b", "a\\x80b"},
        {"bytes never in UTF-8", "\xfe\xff\xf5", "\\xfe\\xff\\xf5"},
        {"cut sequence before ASCII", "\xe2\x82x", "\\xe2\\x82x"},
        {"cut sequence at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(log_safe(c.in), c.out);
        // A text counts as log safe exactly when log_safe() would leave it unchanged, so the two
        // functions must change together. Backslashes pass through, which is why a second pass
        // leaves the first one's escapes alone.
        EXPECT_EQ(is_log_safe(c.in), c.in == c.out);
        EXPECT_TRUE(is_log_safe(c.out));
        EXPECT_EQ(log_safe(c.out), c.out);  // escaping twice changes nothing more
    }
}

TEST(Text, FormatNamedWithDoubledBraces) {
    EXPECT_EQ(format_named("Hola {name}, {{x}} {missing}", {{"name", "Ana"}}), "Hola Ana, {x} {missing}");
    // Values are put in once and not scanned again: the {b} that came in as a value stays as it
    // is.
    EXPECT_EQ(format_named("{a}{b}", {{"a", "1"}, {"b", "{b}"}}), "1{b}");
}

TEST(Text, SplitTrimLines) {
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(iequals("PrivateKey", "privatekey"));
}

TEST(Text, FirstCharsNeverCutsACharacterInTwo) {
    // Characters are counted, not bytes: these five take seven bytes, as Ñ and ú have two each.
    EXPECT_EQ(first_chars("Ñandú-casa", 5), "Ñandú");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    EXPECT_EQ(first_chars("€€€", 0), "");
}

TEST(Text, PercentEncodedKeepsLettersDigitsAndTheGivenBytes) {
    struct Case {
        std::string text, kept, want;
    } cases[] = {
        {"dev 1", "-._~", "dev%201"},
        {"a-b.c_d~e", "-._~", "a-b.c_d~e"},
        {"a~b", ".-_", "a%7Eb"},
        {"x=1&y/?#", "-._~", "x%3D1%26y%2F%3F%23"},
        {"ñ", "", "%C3%B1"},                        // UTF-8 byte by byte, upper-case hex
        {std::string("a\0b", 3), "", "a%00b"},     // a NUL is never one of the kept bytes
    };
    for (const auto& c : cases) EXPECT_EQ(ovrin::base::percent_encoded(c.text, c.kept), c.want) << c.text;
}
