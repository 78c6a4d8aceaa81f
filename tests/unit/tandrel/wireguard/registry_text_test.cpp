#include "tandrel/wireguard/registry_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ovrin::tandrel::wireguard::registry_text_with;
using ovrin::tandrel::wireguard::registry_text_without;
using ojson = nlohmann::ordered_json;

namespace {

ojson entry(const std::string& address) {
    return {{"public_key", "k" + address}, {"address", address}, {"created", "2026-12-01"}, {"expires", nullptr}};
}

ojson registry(std::initializer_list<std::string> names) {
    ojson r = ojson::object();
    int i = 2;
    for (const auto& n : names) r[n] = entry("10.8.0." + std::to_string(i++));
    return r;
}

}  // namespace

// An edit of the text gives byte for byte what reading the registry, changing
// one member and writing it again gives: first, middle and last members, the
// only one, absent ones, names that are the start of another, names that need
// escaping, and a name that is also a key or a text inside other members.
TEST(RegistryText, OneMemberChangedAsAWholeRewriteWouldWriteIt) {
    ojson nested = registry({"a", "b"});
    nested["b"]["phone"] = {{"phone", "\n  \"phone\": "}};
    nested["b"]["list"] = {1, ojson::object(), ojson::array(), {{"x", {2}}}};
    struct Case {
        const char* what;
        ojson before;
        std::string name;
        std::optional<ojson> set;  // nothing: removed
    };
    const Case cases[] = {
        {"first add", ojson::object(), "phone", entry("10.8.0.9")},
        {"added last", registry({"a", "b"}), "c", entry("10.8.0.9")},
        {"first replaced", registry({"a", "b", "c"}), "a", entry("10.8.0.200")},
        {"middle replaced", registry({"a", "b", "c"}), "b", ojson("short")},
        {"last replaced", registry({"a", "b", "c"}), "c", ojson::object()},
        {"only one replaced", registry({"a"}), "a", ojson(nullptr)},
        {"a name starting another", registry({"ab", "a"}), "a", entry("10.8.0.9")},
        {"escaped name", registry({"t\xc3\xa9l\xc3\xa9", "q\"b\\"}), "q\"b\\", entry("10.8.0.9")},
        {"escaped name added", registry({"a"}), "\xc3\xa9\x7f", entry("10.8.0.9")},
        {"name inside another member", nested, "phone", entry("10.8.0.9")},
        {"nested value set", registry({"a", "b"}), "a", nested["b"]},
        {"first removed", registry({"a", "b", "c"}), "a", std::nullopt},
        {"middle removed", registry({"a", "b", "c"}), "b", std::nullopt},
        {"last removed", registry({"a", "b", "c"}), "c", std::nullopt},
        {"only one removed", registry({"a"}), "a", std::nullopt},
        {"absent removed", registry({"ab", "b"}), "a", std::nullopt},
        {"absent from none", ojson::object(), "a", std::nullopt},
        {"removed, a name starting another", registry({"ab", "a", "abc"}), "a", std::nullopt},
        {"name inside another member removed", nested, "phone", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ojson after = c.before;
        if (c.set) after[c.name] = *c.set;
        else after.erase(c.name);
        std::string text = c.before.dump(2, ' ', true);
        auto edited = c.set ? registry_text_with(text, c.name, *c.set) : registry_text_without(text, c.name);
        ASSERT_TRUE(edited);
        EXPECT_EQ(*edited, after.dump(2, ' ', true));
    }
}

// Any other form, and a name or value that is not UTF-8 (which the registry
// cannot hold), is left to a whole rewrite.
TEST(RegistryText, OtherFormsAreNotEdited) {
    for (std::string text : {"", "{\"a\": 1}", "[]", "{\n\"a\": 1\n}", "{\n  \"a\": 1\n}\n", " {}", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(registry_text_with(text, "a", 2));
        EXPECT_FALSE(registry_text_without(text, "a"));
    }
    const std::string text = registry({"a\xef\xbf\xbd"}).dump(2, ' ', true);  // U+FFFD, what a bad byte turns into
    EXPECT_FALSE(registry_text_without(text, "a\xff"));
    EXPECT_FALSE(registry_text_with(text, "a\xff", 1));
    EXPECT_FALSE(registry_text_with(text, "b", "\xff"));
}
