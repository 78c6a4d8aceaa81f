/*
 * Looks up interface texts by dotted key and keeps the chosen language. t() copies the current
 * language, walks its fallback chain, gets each language's JSON from load_map() and returns the
 * first text found, with its variables filled in. All shared data sits in one State behind a
 * mutex, which is taken for short stretches and released before calling another function that
 * locks it. init() must run before set_language() can save, because it supplies the data
 * directory.
 */
#include "i18n.h"

#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "config.h"

namespace ovrin::shell::i18n {

namespace {

using json = nlohmann::json;

base::Logger log() { return base::logger("i18n"); }

// Every field is read and written with mu held. The mutex is not recursive, so code holding it
// must not call current_language(), texts_dir() or load_map().
struct State {
    std::mutex mu;
    std::string current = DEFAULT;
    std::map<std::string, std::shared_ptr<const json>> cache;  // loaded texts never change
    std::optional<fs::path> data_dir;
    std::optional<fs::path> texts_dir;
};

State& state() {
    static State s;
    return s;
}

bool known(std::string_view code) {
    for (const auto& l : LANGS)
        if (code == l.code) return true;
    return false;
}

// The caller must already hold s.mu.
fs::path texts_dir_locked(State& s) {
    return s.texts_dir ? *s.texts_dir : assets_dir() / "i18n";
}

// Loads a language once; a missing or broken file is logged once and then
// counts as a file without texts for the rest of the run.
std::shared_ptr<const json> load_map(const std::string& code) {
    State& s = state();
    // Held through the file read too, so two threads asking for the same language do not both load
    // it. The returned shared_ptr keeps the texts alive even if set_texts_dir() clears the cache
    // meanwhile.
    std::lock_guard lk(s.mu);
    if (auto it = s.cache.find(code); it != s.cache.end()) return it->second;
    fs::path path = texts_dir_locked(s) / (code + ".json");
    auto loaded = std::make_shared<json>(json::object());
    try {
        auto content = base::read_text(path);
        if (!content) throw std::runtime_error("cannot open the file");
        *loaded = base::parse_json<json>(*content, path.string());
    } catch (const std::exception& e) {
        log()->warn("No se pudo cargar {}: {}", path.string(), e.what());
        *loaded = json::object();
    }
    s.cache[code] = loaded;
    return loaded;
}

// Descends one object per dotted part: "login.button" reads root["login"]["button"]. A missing
// part, or an end that is not a string, gives null, which sends t() on to the next language. The
// pointer refers into root and lives only as long as it does.
const std::string* lookup(const json& root, std::string_view key) {
    const json* node = &root;
    for (const std::string& part : base::split(key, '.')) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(part);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

// Gives the order in which t() tries languages: "gl" yields gl, pt, en; "fr" yields fr, en; "en"
// yields just en.
std::vector<std::string> chain(const std::string& current) {
    std::vector<std::string> langs{current};
    if (current == "gl") langs.emplace_back("pt");  // Galician readers understand Portuguese best
    if (current != DEFAULT) langs.emplace_back(DEFAULT);
    return langs;
}

// "pt_BR" and "PT" both become "pt"; a null, empty or unknown code becomes DEFAULT.
std::string normalise(std::optional<std::string_view> code) {
    std::string c = base::lower(code && !code->empty() ? *code : std::string_view(DEFAULT)).substr(0, 2);
    return known(c) ? c : DEFAULT;
}

// A missing file, broken JSON or a top level that is not an object all give an empty object, so
// callers can look up and set keys without further checks.
json read_prefs(const fs::path& file) {
    auto content = base::read_text(file);
    if (!content) return json::object();
    return base::try_parse_json<json>(*content, base::JsonTop::Object).value_or(json::object());
}

}  // namespace

Value::Value(double d) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same number and ignores the C
    // locale: 0.1 becomes "0.1", while to_string would give "0.100000".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    text_ = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

std::string text(const std::string& key, const TextVars& vars) {
    Vars v;
    for (const auto& [name, value] : vars) v.emplace_back(name, value);
    return t(key, v);
}

std::string t(std::string_view key, const Vars& vars) {
    std::string current = current_language();
    for (const std::string& code : chain(current)) {
        // Must stay in scope while text is used, because text points into this map.
        auto texts = load_map(code);
        const std::string* text = lookup(*texts, key);
        if (!text) continue;
        if (vars.empty()) return *text;
        std::vector<std::pair<std::string, std::string>> filled;
        filled.reserve(vars.size());
        for (const auto& [name, value] : vars) filled.emplace_back(name, value.text());
        return base::format_named(*text, filled);
    }
    return std::string(key);
}

std::string current_language() {
    State& s = state();
    std::lock_guard lk(s.mu);
    return s.current;
}

void set_language(std::optional<std::string_view> code, bool save) {
    std::string chosen = normalise(code);
    std::optional<fs::path> data_dir;
    {
        State& s = state();
        std::lock_guard lk(s.mu);
        s.current = chosen;
        // Copied under the lock so that the file work below runs without it.
        data_dir = s.data_dir;
    }
    if (!save || !data_dir) return;
    try {
        fs::create_directories(*data_dir);
        fs::path file = *data_dir / PREFS_FILE;
        // Reads the existing preferences first so that other keys in the file survive the rewrite.
        json prefs = read_prefs(file);
        prefs["language"] = chosen;
        base::write_atomic(file, base::dumps(prefs));
    } catch (const std::exception& e) {
        log()->warn("No se pudo guardar el idioma: {}", e.what());
    }
}

std::string init(const fs::path& data_dir, std::string_view system_locale) {
    std::string saved;
    try {
        json prefs = read_prefs(data_dir / PREFS_FILE);
        if (auto it = prefs.find("language"); it != prefs.end() && it->is_string()) saved = it->get<std::string>();
    } catch (const std::exception&) {
        saved.clear();
    }
    // A saved string wins over the system locale even when it is unknown: a saved "xx" leads to
    // English, not to the locale's language.
    std::string candidate = saved;
    if (candidate.empty()) {
        // Accepts both separators and keeps what stands before the first: "pt-BR" and "pt_BR" give
        // "pt". An empty locale stays empty and ends as DEFAULT below.
        std::string locale(system_locale);
        for (char& c : locale)
            if (c == '-') c = '_';
        candidate = base::lower(locale.substr(0, locale.find('_')));
    }
    if (!known(candidate)) candidate = DEFAULT;  // exact match: a saved "ES" is not Spanish
    State& s = state();
    std::lock_guard lk(s.mu);
    s.data_dir = data_dir;
    s.current = candidate;
    return candidate;
}

void set_texts_dir(const fs::path& dir) {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.texts_dir = dir;
    // The cache is keyed by language code alone, so texts from the old folder would otherwise keep
    // being served.
    s.cache.clear();
}

fs::path texts_dir() {
    State& s = state();
    std::lock_guard lk(s.mu);
    return texts_dir_locked(s);
}

void reset_for_tests() {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.current = DEFAULT;
    s.cache.clear();
    s.data_dir.reset();
    s.texts_dir.reset();
}

}  // namespace ovrin::shell::i18n
