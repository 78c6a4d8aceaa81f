#include "tandrel/settings/yaml_data.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"

using namespace ovrin::tandrel::yaml;

TEST(YamlRead, PlainScalarsResolveTheYaml11Way) {
    struct Case {
        const char* text;
        ojson expected;
    } cases[] = {
        {"yes", true},        {"No", false},       {"ON", true},         {"off", false},
        {"True", true},       {"FALSE", false},    {"'yes'", "yes"},     {"\"off\"", "off"},
        {"y", "y"},           {"~", nullptr},      {"null", nullptr},    {"", nullptr},
        {"'null'", "null"},   {"51820", 51820},    {"-7", -7},           {"1_000", 1000},
        {"0x1F", 31},         {"0755", 493},       {"0b101", 5},         {"1:30", 90},
        {"08", "08"},         {"1.5", 1.5},        {".5", 0.5},          {"1e3", "1e3"},
        {"1.0e+3", 1000.0},   {"!!str 12", "12"},  {"!!float 2", 2.0},   {"wg0", "wg0"},
        {"127.0.0.1:5000", "127.0.0.1:5000"},  {"\"a\\Nb\\_c\\u00f1\"", "a\u0085b\u00a0c\u00f1"},
    };
    for (const auto& c : cases) {
        ojson got = parse(std::string("v: ") + c.text)["v"];
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_EQ(got.type(), c.expected.type()) << c.text;
    }
    EXPECT_TRUE(std::isinf(parse("v: -.inf")["v"].get<double>()));
}

// Numbers no double can hold come back as the text written; nothing throws.
// A part of a base-60 number too large (or too small) for a double used to
// abort the program.
TEST(YamlRead, NumbersBeyondADoubleReadAsTheirText) {
    const std::string digits(400, '7');
    const std::string zeros(400, '0');
    struct Case {
        std::string text;
        ojson expected;
    } cases[] = {
        {digits + ":00.5", digits + ":00.5"},
        {"-" + digits + ":30", "-" + digits + ":30"},
        {"1" + std::string(5000, '0') + ":30", "1" + std::string(5000, '0') + ":30"},
        {digits + ".0", digits + ".0"},
        {"1.0e+" + digits, "1.0e+" + digits},
        {"1:0." + zeros + "1", 60.0},
        {"0." + zeros + "1", 0.0},
        {"1.0e-" + digits, 0.0},
        {digits, digits},
        {"0x" + std::string(300, 'f'), "0x" + std::string(300, 'f')},
        {"190:20:30", 685230},
        {"1:30.5", 90.5},
        {"99999999999999999999", 99999999999999999999.0},
    };
    for (const auto& c : cases) {
        ojson got;
        ASSERT_NO_THROW(got = parse("v: " + c.text)["v"]) << c.text.substr(0, 40);
        EXPECT_EQ(got, c.expected) << c.text.substr(0, 40);
        EXPECT_EQ(got.type(), c.expected.type()) << c.text.substr(0, 40);
    }
    // A tag asks for the number: a clean error, not an abort.
    EXPECT_THROW(parse("v: !!float " + digits + ":00.5"), YamlError);
    EXPECT_THROW(parse("v: !!int " + digits + ":30"), YamlError);
}

TEST(YamlRead, MapsKeepFileOrderAndNest) {
    ojson v = parse("zeta: 1\nalpha:\n  b: [1, two]\n  a: {x: on}\nmid: null\n");
    EXPECT_EQ(v.dump(), R"({"zeta":1,"alpha":{"b":[1,"two"],"a":{"x":true}},"mid":null})");
    EXPECT_TRUE(parse("").is_null());
    EXPECT_TRUE(parse("# only a comment\n").is_null());
}

TEST(YamlRead, RejectsBadSyntaxAndUnsafeTags) {
    for (const char* text : {"a: [1, 2", "key: \"open", "a: !!python/object:os.system x", "a: !custom 3",
                             "a: !!int twelve", "a: &x [*x]", "a: \xff\xfe", "a: \xc0\xaf", "a: \xed\xa0\x80", "a: b\x01"}) {
        EXPECT_THROW(parse(text), YamlError) << text;
    }
}

TEST(YamlRead, FileErrorsNameThePath) {
    ovrin::testing::TempDir d;
    auto p = d.write("bad.yaml", "a: [");
    try {
        read_file(p);
        FAIL();
    } catch (const YamlError& e) {
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos);
    }
    EXPECT_THROW(read_file(d / "missing.yaml"), YamlError);
}

TEST(YamlWrite, TextsThatLookLikeOtherValuesReadBackAsTexts) {
    const char* texts[] = {"yes",   "On",    "null", "~",    "",       "123",      "0x1F",  "1.5",  "12:30",
                           " lead", "trail ", "a: b", "- x",  "#c",     "[x]",      "{y}",   "it's", "say \"hi\"",
                           "*ref",  "&a",    "!t",   "%p",   "@at",    "line\nbreak", "ñandú", "tab\there", "\x01ctl\x7f", "--- -  1", "... x", "=", "a,b", "x:", "?",
                           "\uFFFF", "a\uFFFEb", "\uFEFF", "bom\uFEFF", "\u0085nel", "\u00A0nbsp", "\u2028ls", "\U0001F600", "\uFDD0"};
    for (NonAscii mode : {NonAscii::Keep, NonAscii::Escape}) {
        for (const char* t : texts) {
            ojson doc = {{"k", t}, {t, 1}};
            std::string text = dump(doc, mode);
            EXPECT_EQ(parse(text), doc) << text;
        }
    }
}

TEST(YamlWrite, LongKeysAndNestingReadBack) {
    const std::string long_key(1500, 'k');
    const ojson docs[] = {
        {{long_key, 1}},
        {{long_key, {{"a", {1, 2}}}}, {"after", true}},
        ojson::array({{{long_key, "v"}, {"b", 2}}, {{"c", ojson::array()}}}),
        ojson::array({ojson::array({1, ojson::array({2})}), ojson::object(), ojson::array()}),
        {{"deep", {{"list", ojson::array({{{"m", ojson::object()}, {"n", ojson::array({ojson::object()})}}})}}}},
    };
    for (NonAscii mode : {NonAscii::Keep, NonAscii::Escape})
        for (const auto& doc : docs) {
            std::string text = dump(doc, mode);
            EXPECT_EQ(parse(text), doc) << text;
        }
}

TEST(YamlWrite, NonAsciiEitherEscapedOrAsIs) {
    ojson doc = {{"vpn_name", "Casa de Ñandú"}};
    std::string escaped = dump(doc, NonAscii::Escape);
    for (unsigned char c : escaped) EXPECT_LT(c, 0x80) << escaped;
    EXPECT_EQ(parse(escaped), doc);
    std::string kept = dump(doc, NonAscii::Keep);
    EXPECT_NE(kept.find("Ñandú"), std::string::npos) << kept;
    EXPECT_EQ(parse(kept), doc);
}

TEST(YamlWrite, ValuesOfEveryKindRoundTripInOrder) {
    ojson doc = ojson::parse(R"({"b": true, "a": null, "n": 51820, "neg": -3, "f": 1.0, "big": 1e300,
        "list": ["x", 2, false, null], "empty": [], "none": {}, "nested": {"z": {"y": [ {"p": 1} ]}}})");
    std::string text = dump(doc);
    ojson back = parse(text);
    EXPECT_EQ(back.dump(), doc.dump()) << text;
    EXPECT_EQ(back["f"].type(), ojson::value_t::number_float);
    EXPECT_EQ(text.substr(0, 8), "b: true\n");
}
