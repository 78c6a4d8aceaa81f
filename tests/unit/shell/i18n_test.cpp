/*
 * Checks the shipped translations and the code that looks texts up. ShippedTexts holds each
 * language file against the catalogue in both directions, Texts follows lookups through small
 * made-up files, and Languages covers how the current language is chosen and saved. Language,
 * texts folder and data folder are state shared by the whole process, so the fixtures reset it
 * before and after each test. set_texts_dir has to come before lookups in a given folder, and init
 * before a choice can be saved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "lib/testutil.h"
#include "text_catalogue.h"

namespace ovrin::shell::i18n {
namespace {

using nlohmann::json;
using testing::TempDir;

const std::filesystem::path SHIPPED = std::filesystem::path(OVRIN_SOURCE_DIR) / "assets" / "i18n";

// Names of the {placeholders} of a text; doubled braces are literal braces.
std::set<std::string> placeholders(const std::string& text) {
    // Doubled braces go first, so "{port} {{literal}}" becomes "{port} literal" and only port is
    // found.
    std::string plain = std::regex_replace(text, std::regex("\\{\\{|\\}\\}"), "");
    std::set<std::string> names;
    std::regex re("\\{([^{}]*)\\}");
    // The iterator keeps references to the string and the regex, so both are named variables that
    // outlive the loop. A name used twice is counted once, as the result is a set.
    for (auto it = std::sregex_iterator(plain.begin(), plain.end(), re); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

// Builds dotted keys: {"only": {"en": "x"}} gives only.en. Anything that is not an object counts
// as a leaf, lists and numbers included, while an empty object adds nothing.
void collect_leaves(const json& node, const std::string& prefix, std::set<std::string>& out) {
    for (auto it = node.begin(); it != node.end(); ++it) {
        std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
        if (it->is_object())
            collect_leaves(*it, key, out);
        else
            out.insert(key);
    }
}

class ShippedTexts : public ::testing::TestWithParam<Language> {
protected:
    void SetUp() override {
        reset_for_tests();
        set_texts_dir(SHIPPED);
    }
    void TearDown() override { reset_for_tests(); }
};

TEST_P(ShippedTexts, EveryKeyWithExactlyItsVariables) {
    const std::string code = GetParam().code;
    auto content = testing::read_file(SHIPPED / (code + ".json"));
    // The file is parsed here apart from the lookup code, so the fallback to another language
    // cannot hide a missing text.
    json root = json::parse(content);  // throws on a broken file
    set_language(code, false);

    std::set<std::string> known;
    for (const auto& entry : catalogue()) {
        known.insert(entry.key);
        // Walks down one key part at a time by pointer, without copying subtrees. The pointer
        // turns null at the first missing part, and the assertion below then names the language
        // and the key.
        const json* node = &root;
        for (const std::string& part : base::split(entry.key, '.')) {
            if (!node->is_object() || !node->contains(part)) {
                node = nullptr;
                break;
            }
            node = &(*node)[part];
        }
        ASSERT_TRUE(node && node->is_string()) << code << ": missing " << entry.key;
        std::string text = node->get<std::string>();
        EXPECT_FALSE(text.empty()) << code << ": empty " << entry.key;
        std::set<std::string> listed(entry.vars.begin(), entry.vars.end());
        EXPECT_EQ(placeholders(text), listed) << code << ": " << entry.key << " = " << text;
        // Called without variables, so the placeholders come back untouched and the result can be
        // compared with the raw text from the file.
        EXPECT_EQ(t(entry.key), text) << "lookup of " << entry.key << " in " << code;
    }
    std::set<std::string> leaves;
    collect_leaves(root, "", leaves);
    // The other direction: a key left behind in a file after it was dropped from the catalogue
    // fails too.
    for (const auto& leaf : leaves) EXPECT_TRUE(known.count(leaf)) << code << ": key not in the catalogue: " << leaf;
}

// Runs the test once per entry of LANGS and names each run after its code. GoogleTest allows only
// letters, digits and underscores in these names, so a code with a hyphen would need converting.
INSTANTIATE_TEST_SUITE_P(AllLanguages, ShippedTexts, ::testing::ValuesIn(LANGS),
                         [](const auto& info) { return std::string(info.param.code); });

// A small set of text files to follow the fallback chain through.
class Texts : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        // The files differ on purpose: num is a number here, a list in Spanish and a text in
        // Galician, French does not parse, and German has no file.
        dir.write("texts/en.json", R"({"only": {"en": "english"}, "both": "en-both", "num": 5,
            "tmpl": "Port {port} of {host}, {{literal}} {missing}", "raw": "{a} {{b}}"})");
        dir.write("texts/pt.json", R"({"only": {"pt": "portugues"}, "both": "pt-both"})");
        dir.write("texts/gl.json", R"({"both": "gl-both", "num": "gl-num"})");
        dir.write("texts/es.json", R"({"num": [1, 2], "only": "not an object"})");
        dir.write("texts/fr.json", "{ not json");
        set_texts_dir(dir / "texts");
    }
    void TearDown() override { reset_for_tests(); }
    TempDir dir;
};

// The rows trace the chain: Galician tries its own file, then Portuguese, then English; the others
// go straight to English, and the key itself is the last resort. For example, only.en under gl is
// in neither gl.json nor pt.json, so English answers.
TEST_F(Texts, FallbackChain) {
    struct Case {
        const char* lang;
        const char* key;
        const char* expected;
    } cases[] = {
        {"gl", "both", "gl-both"},
        {"gl", "only.pt", "portugues"},  // Galician falls back to Portuguese first
        {"gl", "only.en", "english"},
        {"gl", "nowhere.at.all", "nowhere.at.all"},
        {"es", "only.pt", "only.pt"},  // Spanish skips Portuguese
        {"es", "both", "en-both"},
        {"es", "num", "num"},  // a list is no text, and neither is the English number
        {"es", "only.en", "english"},  // a text where an object should be ends that language's lookup
        {"en", "only.pt", "only.pt"},
        {"pt", "both", "pt-both"},
        {"de", "both", "en-both"},  // no German file at all
        {"fr", "both", "en-both"},  // broken French file
    };
    for (const auto& c : cases) {
        set_language(c.lang, false);
        EXPECT_EQ(t(c.key), c.expected) << c.lang << " " << c.key;
    }
}

TEST_F(Texts, BrokenOrMissingFileWarnsOncePerRun) {
    // Capturing starts before the language is set, so the warning is caught whether the file is
    // loaded then or at the first lookup.
    base::LogCapture log;
    set_language("fr", false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t("both"), "en-both");
    std::string text = log.text();
    auto first = text.find("No se pudo cargar " + (dir / "texts" / "fr.json").string() + ": ");
    ASSERT_NE(first, std::string::npos) << text;
    // The search resumes just after the first hit, so three lookups in a broken language must
    // leave a single warning.
    EXPECT_EQ(text.find("No se pudo cargar", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING i18n:"), std::string::npos);
}

TEST_F(Texts, Templates) {
    // Shows the rules together: numbers are turned into text, a variable without a placeholder is
    // ignored, doubled braces shrink to single ones, and a placeholder without a value stays as
    // written.
    EXPECT_EQ(t("tmpl", {{"port", 51820}, {"host", "h"}, {"unused", "x"}}), "Port 51820 of h, {literal} {missing}");
    // Without variables the stored text comes back as it is.
    EXPECT_EQ(t("tmpl"), "Port {port} of {host}, {{literal}} {missing}");
    EXPECT_EQ(t("raw", {{"a", 1.5}}), "1.5 {b}");
    // An exception can be passed directly as a value; its what() text is inserted.
    EXPECT_EQ(t("raw", {{"a", std::runtime_error("boom")}}), "boom {b}");
    EXPECT_EQ(t("raw", {{"a", -3L}}), "-3 {b}");
    EXPECT_EQ(t("nowhere", {{"a", "x"}}), "nowhere");
}

TEST_F(Texts, ManyThreadsLoadingAtOnceSeeTheSameTexts) {
    // No text is looked up before the threads start, so their first lookups may meet while files
    // are still being loaded.
    set_language("gl", false);
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            // The three keys are answered by the Portuguese, English and Galician files in turn.
            // Each thread writes only its own slot of a vector that no longer grows, so the
            // results need no lock.
            for (int n = 0; n < 200; ++n) results[i] = t("only.pt") + t("only.en") + t("both");
        });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, "portuguesenglishgl-both");
}

class Languages : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
    std::string prefs() { return testing::read_file(dir / "data" / "prefs.json"); }
    TempDir dir;
};

TEST_F(Languages, StartsInEnglish) { EXPECT_EQ(current_language(), "en"); }

// The locale counts up to the underscore or hyphen, in either case, and an unknown one gives
// English. A saved code that is not known, such as "ES", also gives English even though the locale
// es_ES would have led to Spanish. Missing, empty or unreadable preferences leave the choice to
// the locale.
TEST_F(Languages, InitChoosesSavedThenSystemThenEnglish) {
    struct Case {
        const char* prefs;  // nullptr: no file
        const char* locale;
        const char* expected;
    } cases[] = {
        {nullptr, "pt_BR", "pt"},
        {nullptr, "pt-BR", "pt"},
        {nullptr, "GL_es", "gl"},
        {nullptr, "zh_CN", "en"},
        {nullptr, "", "en"},
        {nullptr, "C", "en"},
        {R"({"language": "de"})", "es_ES", "de"},
        {R"({"language": "ES"})", "es_ES", "en"},  // saved codes must match exactly
        {R"({"language": ""})", "fr_FR", "fr"},
        {R"({"other": 1})", "fr_FR", "fr"},
        {"not json", "fr_FR", "fr"},
        {R"(["de"])", "fr_FR", "fr"},
    };
    for (const auto& c : cases) {
        // Each row starts without a data folder, so preferences from the row before cannot leak
        // in.
        std::filesystem::remove_all(dir / "data");
        if (c.prefs) dir.write("data/prefs.json", c.prefs);
        EXPECT_EQ(init(dir / "data", c.locale), c.expected) << (c.prefs ? c.prefs : "-") << " " << c.locale;
        EXPECT_EQ(current_language(), c.expected);
        if (!c.prefs) {
            EXPECT_FALSE(std::filesystem::exists(dir / "data" / "prefs.json"));  // init never saves
        }
    }
}

TEST_F(Languages, SetLanguageNormalisesAndSaves) {
    init(dir / "data", "");
    // Unlike saved codes, codes given here are normalised: ES-es becomes es and Pt becomes pt.
    // What cannot be matched, no value included, becomes English, and the file receives the
    // resulting code, not the input.
    const std::pair<std::optional<std::string_view>, const char*> cases[] = {
        {"ES-es", "es"}, {"it", "en"}, {"", "en"}, {std::nullopt, "en"}, {"gl", "gl"}, {"Pt", "pt"}, {"d", "en"}};
    for (auto [code, expected] : cases) {
        set_language(code);
        EXPECT_EQ(current_language(), expected);
        EXPECT_EQ(json::parse(prefs())["language"], expected);
    }
    EXPECT_EQ(prefs().find('\n'), std::string::npos);  // one line
}

TEST_F(Languages, SavingKeepsOtherMembersAndReplacesBadContent) {
    dir.write("data/prefs.json", R"({"theme": "dark", "language": "fr"})");
    init(dir / "data", "");
    set_language("de");
    EXPECT_EQ(json::parse(prefs()), json::parse(R"({"theme": "dark", "language": "de"})"));
    // Broken JSON, a list and a bare string: none can hold a language member, so the file is
    // replaced whole. From the second round on the language is already es, and it has to be
    // written all the same.
    for (const char* bad : {"{broken", "[1, 2]", "\"text\""}) {
        dir.write("data/prefs.json", bad);
        set_language("es");
        EXPECT_EQ(json::parse(prefs()), json::parse(R"({"language": "es"})")) << bad;
    }
}

TEST_F(Languages, SavingCreatesTheDataDirectory) {
    // Both folder levels are missing, so saving has to create the parents too.
    init(dir / "new" / "data", "");
    set_language("pt");
    EXPECT_EQ(json::parse(testing::read_file(dir / "new" / "data" / "prefs.json"))["language"], "pt");
}

TEST_F(Languages, NoSaveWithoutInitOrWhenNotAsked) {
    set_language("de");  // no data directory known yet
    EXPECT_EQ(current_language(), "de");
    init(dir / "data", "");
    set_language("fr", false);
    EXPECT_EQ(current_language(), "fr");
    // The earlier choice of de is not saved afterwards either: calling init does not write out a
    // language set before it.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "prefs.json"));
}

TEST_F(Languages, SaveFailureOnlyWarns) {
    // A plain file in place of the folder makes saving fail whatever rights the user running the
    // tests has.
    dir.write("blocker", "a file where the data directory should be");
    init(dir / "blocker", "");
    base::LogCapture log;
    EXPECT_NO_THROW(set_language("de"));
    // The new language takes effect for this run although it could not be saved.
    EXPECT_EQ(current_language(), "de");
    EXPECT_TRUE(log.contains("WARNING i18n: No se pudo guardar el idioma: ")) << log.text();
}

}  // namespace
}  // namespace ovrin::shell::i18n
