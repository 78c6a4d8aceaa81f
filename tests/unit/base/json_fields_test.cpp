/*
 * Runs one table of JSON values through the lenient member readers, which answer with an empty
 * text, false or the caller's default instead of throwing when the member is absent or of another
 * kind. The readers differ in which kinds they accept, so each row lists the answer of every
 * reader side by side. A second loop asks the same of values that are not objects at all.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using ovrin::base::member_text;
using ovrin::base::string_member;
using ovrin::base::string_or_integer_member;
using ovrin::base::true_member;
using ovrin::base::truthy;
using ovrin::base::truthy_member_text_or;
using ovrin::base::value_text;
using ojson = nlohmann::ordered_json;

// Every reader over each kind of member a file or a peer may send instead of
// the expected one.
TEST(JsonFields, EachReaderOverEachKindOfMember) {
    struct Case {
        const char* what;
        ojson member;  // absent when discarded
        bool truthy;
        // The columns widen from left to right: 42 is nothing to the string reader but "42" to the
        // next two, while 0.5 has text only from `text` on. Zero parts the last two, giving "0" as
        // text but "dflt" where a truthy value is wanted.
        std::string string, string_or_integer, text, text_if_truthy;
        bool is_true;
    } cases[] = {
        {"absent", ojson(ojson::value_t::discarded), false, "", "", "", "dflt", false},
        {"null", nullptr, false, "", "", "", "dflt", false},
        {"text", "abc", true, "abc", "abc", "abc", "abc", false},
        {"empty text", "", false, "", "", "", "dflt", false},
        {"integer", 42, true, "", "42", "42", "42", false},
        {"negative integer", -7, true, "", "-7", "-7", "-7", false},
        {"zero", 0, false, "", "0", "0", "dflt", false},
        {"unsigned", ojson(18446744073709551615ull), true, "", "18446744073709551615", "18446744073709551615", "18446744073709551615",
         false},
        {"fraction", 0.5, true, "", "", "0.5", "0.5", false},
        {"zero fraction", 0.0, false, "", "", "0.0", "dflt", false},
        {"true", true, true, "", "", "true", "true", true},
        {"false", false, false, "", "", "false", "dflt", false},
        {"list", ojson::array({1, "a"}), true, "", "", "[1,\"a\"]", "[1,\"a\"]", false},
        {"empty list", ojson::array(), false, "", "", "[]", "dflt", false},
        {"object", ojson{{"k", 1}}, true, "", "", "{\"k\":1}", "{\"k\":1}", false},
        {"empty object", ojson::object(), false, "", "", "{}", "dflt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ojson obj = ojson::object();
        // A discarded value stands for no member, so the key is left out and the readers meet an
        // empty object.
        if (!c.member.is_discarded()) {
            obj["key"] = c.member;
            EXPECT_EQ(truthy(c.member), c.truthy);
        }
        EXPECT_EQ(string_member(obj, "key"), c.string);
        EXPECT_EQ(string_or_integer_member(obj, "key"), c.string_or_integer);
        EXPECT_EQ(member_text(obj, "key"), c.text);
        EXPECT_EQ(truthy_member_text_or(obj, "key", "dflt"), c.text_if_truthy);
        EXPECT_EQ(true_member(obj, "key"), c.is_true);
        // The same on the unordered kind of value.
        EXPECT_EQ(member_text(nlohmann::json(obj), "key"), c.text);
    }
    // The text "key" and the list holding it must not pass for an object that has such a member.
    for (const ojson& not_an_object : {ojson(nullptr), ojson("key"), ojson::array({"key"}), ojson(3)}) {
        SCOPED_TRACE(not_an_object.dump());
        EXPECT_EQ(string_member(not_an_object, "key"), "");
        EXPECT_EQ(string_or_integer_member(not_an_object, "key"), "");
        EXPECT_EQ(member_text(not_an_object, "key"), "");
        EXPECT_EQ(truthy_member_text_or(not_an_object, "key", "dflt"), "dflt");
        EXPECT_FALSE(true_member(not_an_object, "key"));
    }
    // A string gives its bare text, without the quotes a JSON dump would put around it.
    EXPECT_EQ(value_text(ojson("TCP")), "TCP");
    EXPECT_EQ(value_text(ojson(8080)), "8080");
    EXPECT_FALSE(truthy(ojson(nullptr)));
}
