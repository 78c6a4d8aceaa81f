// Interface texts in six languages. Code asks t() for a text by its dotted key
// ("login.button") with named variables and gets it in the current language,
// falling back to other languages when a text is missing. The texts live in
// assets/i18n/<code>.json; the chosen language is saved in prefs.json.
//
// Safe to call from any thread; the language changes only on the UI thread.
#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::shell::i18n {

namespace fs = std::filesystem;

struct Language {
    const char* code;
    const char* name;
};
// In the order of the language menu.
inline constexpr Language LANGS[] = {{"es", "Español"},  {"en", "English"}, {"fr", "Français"},
                                     {"pt", "Português"}, {"de", "Deutsch"}, {"gl", "Galego"}};
inline constexpr const char* DEFAULT = "en";
inline constexpr const char* PREFS_FILE = "prefs.json";

// A variable's value in its ordinary text form: numbers in decimal, errors as their message.
class Value {
public:
    Value(std::string s) : text_(std::move(s)) {}
    Value(std::string_view s) : text_(s) {}
    Value(const char* s) : text_(s ? s : "") {}
    Value(const fs::path& p) : text_(p.string()) {}
    Value(const std::exception& e) : text_(e.what()) {}
    Value(bool) = delete;  // say what the flag means in the text instead
    template <std::integral I>
    Value(I n) : text_(std::to_string(n)) {}
    Value(double d);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

using Vars = std::vector<std::pair<std::string, Value>>;

// The text of `key` in the current language (then its fallbacks), with every
// {name} of a given variable filled and doubled braces made single. Without
// variables the stored text comes back untouched. A key found nowhere comes
// back as the key itself.
std::string t(std::string_view key, const Vars& vars = {});

// The same with variables that are text already, as the account client and
// the server managers hold them.
using TextVars = std::vector<std::pair<std::string, std::string>>;
std::string text(const std::string& key, const TextVars& vars = {});

std::string current_language();
// Normalises the code (first two letters, lower-case; anything unknown is
// English), makes it current and, when asked and init() has run, saves it.
void set_language(std::optional<std::string_view> code, bool save = true);
// Chooses the start language from prefs.json in `data_dir`, else from the
// system locale ("pt_BR"); returns it.
std::string init(const fs::path& data_dir, std::string_view system_locale = "");

// Where the text files are read from (assets/i18n unless changed). Changing it
// also forgets the texts loaded so far; for tests and tools.
void set_texts_dir(const fs::path& dir);
fs::path texts_dir();

// Back to the state of a fresh process: English, nothing loaded, no data directory.
void reset_for_tests();

}  // namespace ovrin::shell::i18n
