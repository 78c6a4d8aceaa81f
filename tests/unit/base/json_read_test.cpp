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

}  // namespace
}  // namespace ovrin::base
