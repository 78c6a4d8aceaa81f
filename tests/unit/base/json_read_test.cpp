#include "base/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::base {
namespace {

std::string nested(char open, char close, std::size_t depth) {
    return std::string(depth, open) + std::string(depth, close);
}

// A member nested `depth` levels below the top record.
std::string deep_member(std::size_t depth) { return "{\"state\": \"ready\", \"vpn_name\": " + nested('[', ']', depth) + "}"; }

struct Hostile {
    const char* name;
    std::string text;
    JsonTop top;
    const char* says;  // part of the refusal; empty: the text is read
};

TEST(JsonRead, HostileTexts) {
    const Hostile cases[] = {
        {"deep arrays", nested('[', ']', 100000), JsonTop::Any, "nested deeper than 256 levels"},
        {"deep objects", [] {
             std::string t;
             for (int i = 0; i < 100000; ++i) t += "{\"a\":";
             return t + "1" + std::string(100000, '}');
         }(), JsonTop::Any, "nested deeper than 256 levels"},
        {"deep member of a record", deep_member(100000), JsonTop::Object, "nested deeper"},
        {"at the limit", nested('[', ']', 256), JsonTop::Any, ""},
        {"one over the limit", nested('[', ']', 257), JsonTop::Any, "nested deeper"},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{{{\"]", JsonTop::Array, ""},
        {"truncated", "{\"state\": \"rea", JsonTop::Any, "is not valid JSON"},
        {"truncated deep", std::string(100000, '['), JsonTop::Any, "nested deeper"},
        {"empty", "", JsonTop::Any, "is not valid JSON"},
        {"trailing garbage", "{} x", JsonTop::Any, "is not valid JSON"},
        {"list for a record", "[1, 2]", JsonTop::Object, "is a list where a record"},
        {"text for a record", "\"phone\"", JsonTop::Object, "is a text where a record"},
        {"null for a record", "null", JsonTop::Object, "is null where a record"},
        {"record for a list", "{}", JsonTop::Array, "is an object where a list"},
        {"record", "{\"a\": [1, {\"b\": null}]}", JsonTop::Object, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!*c.says) {
            EXPECT_NO_THROW(parse_json(c.text, "the answer", c.top));
            EXPECT_TRUE(try_parse_json(c.text, c.top));
            continue;
        }
        try {
            parse_json(c.text, "the answer", c.top);
            ADD_FAILURE() << "read";
        } catch (const JsonError& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("the answer ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
        }
        EXPECT_FALSE(try_parse_json(c.text, c.top));
        EXPECT_FALSE(try_parse_json<nlohmann::json>(c.text, c.top));
    }
}

TEST(JsonRead, SizeLimit) {
    const JsonLimits limits{1000, JSON_MAX_DEPTH};
    const std::string fits = "[\"" + std::string(996, 'x') + "\"]";
    ASSERT_EQ(fits.size(), 1000u);
    EXPECT_TRUE(try_parse_json(fits, JsonTop::Array, limits));
    const std::string huge = "[\"" + std::string(997, 'x') + "\"]";
    EXPECT_FALSE(try_parse_json(huge, JsonTop::Array, limits));
    try {
        parse_json(huge, "clients.json", JsonTop::Any, limits);
        ADD_FAILURE() << "read";
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "clients.json is too large (1001 bytes, at most 1000)");
    }
}

// Members in text order; a repeated key keeps its first place and its last
// value, as the library's own reader gives them, in small objects and in the
// large ones looked up through an index.
TEST(JsonRead, OrderedObjectsAsTheLibraryReadsThem) {
    auto wide = [](int n, const std::string& tail) {
        std::string t = "{";
        for (int i = n; i > 0; --i) t += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        return t + tail + "}";
    };
    const std::string texts[] = {
        R"({"z": 1, "a": 2})",
        R"({"a": 1, "b": 2, "a": 3})",
        R"({"a": {"x": [1, {"y": null}], "x": "again"}, "b": [true, false, 1.5, -2, 18446744073709551615]})",
        R"([{"b": 1, "a": 2}, {}, [], "t\u00e9xt"])",
        wide(15, R"("k3": "late")"),   // the repeat is the 16th member: the index starts there
        wide(16, R"("k16": "late")"),  // found through the index
        wide(40, R"("k1": {"k1": 1, "k1": 2}, "new": 0)"),
    };
    for (const auto& text : texts) {
        auto ours = parse_json(text, "x");
        EXPECT_EQ(ours.dump(), nlohmann::ordered_json::parse(text).dump()) << text;
    }
    EXPECT_FALSE(try_parse_json(R"({"a": 1,})"));
    EXPECT_FALSE(try_parse_json(R"({"a": 1} x)"));
}

// Our reader takes exactly the texts the library's reader takes, and gives the
// same values down to the kind of each number: the corners of the grammar.
TEST(JsonRead, SameTextsAndValuesAsTheLibrary) {
    const std::string texts[] = {
        // byte order mark, blanks
        "\xEF\xBB\xBF{\"a\": 1}", "\xEF\xBB{}", "\xEF", " \t\r\n[ 1 , 2 ]\n ", "\f[]", "[1]\v", "  ",
        "{\"a\" :1 , \"b\":{ } ,\"c\" : [ ]}",
        // literals
        "true", "false", "null", "tru", "nulll", "True", "[true false]", "[null,]", "[,1]", "{,}", "{\"a\"}",
        "{\"a\":}", "{1: 2}", "[1]]", "[1}", "{\"a\": 1]",
        // numbers
        "0", "-0", "01", "-01", "1.", ".5", "-", "-a", "1e", "1e+", "1E5", "1e-5", "2.5E+3", "-0.0", "1.0",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "99999999999999999999999", "1e400", "-1e400", "1e-400", "0.1e1", "123456789012345678901234567890e-10",
        "[1,-1,1.5,-1.5e-7]", "1 2", "0x10", "+1", "Infinity", "NaN",
        // a NUL byte ends the text after the value, and is no value or blank itself
        std::string("{}\0x", 4), std::string("1 \0 ]", 5), std::string("[1\0]", 4), std::string("\0", 1),
        std::string("[\0", 2),
        // strings
        "\"\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u20AC\\uD83D\\uDE00\"", "\"\\u0000\"",
        "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\uDE00\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\x\"",
        "\"\\", "\"abc", "\"a\tb\"", "\"a\nb\"", std::string("\"a\0b\"", 5), "\"\x7f\"",
        "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"",
        "\"\xE0\xA0\x80\"", "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF4\x8F\xBF\xBF\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xFF\"",
        // repeated keys, keys with escapes, a registry as the agent writes it
        "{\"a\": 1, \"a\": [2], \"\\u0061\": 3}", "{\"\": 0, \"\\n\": 1}",
        "{\n  \"phone\": {\n    \"public_key\": \"k\",\n    \"expires\": null,\n    \"last_handshake\": 1767000000\n  }\n}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto ours = try_parse_json(text);
        auto theirs = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_EQ(ours.has_value(), !theirs.is_discarded());
        if (ours) {
            EXPECT_TRUE(json_detail::identical(*ours, theirs)) << ours->dump() << " / " << theirs.dump();
        }
    }
}

}  // namespace
}  // namespace ovrin::base
