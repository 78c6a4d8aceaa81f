#include "tandrel/wireguard/registry_text.h"

namespace ovrin::tandrel::wireguard {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view MEMBER_START = "\n  \"";
constexpr std::string_view CLOSE = "\n}";

bool written_form(std::string_view text) {
    return text == "{}" || (text.starts_with("{\n  \"") && text.ends_with(CLOSE));
}

// `value` as the registry writes it; nothing for a text that is not UTF-8,
// which the registry cannot hold: such a change is left to a whole rewrite,
// which fails as it always has.
std::optional<std::string> written(const ojson& value) {
    try {
        return value.dump(2, ' ', true);
    } catch (const ojson::exception&) {
        return std::nullopt;
    }
}

// The start of a member's line ("\n  \"<name>\": ") for the name as written.
std::optional<std::string> member_head(const std::string& name) {
    auto key = written(ojson(name));
    if (!key) return std::nullopt;
    return "\n  " + *key + ": ";
}

// Where one member is: its line's start (the line break before it), where its
// value starts, and where the next member's line starts (or the closing "\n}").
struct Span {
    std::size_t start, value, next;
};

std::optional<Span> find_member(std::string_view text, const std::string& head) {
    std::size_t at = text.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t value = at + head.size();
    std::size_t next = text.find(MEMBER_START, value);
    if (next == std::string_view::npos) next = text.size() - CLOSE.size();
    return Span{at, value, next};
}

}  // namespace

std::optional<std::string> registry_text_with(std::string_view text, const std::string& name, const ojson& entry) {
    auto head_of = member_head(name);
    auto value_of = written(entry);
    if (!written_form(text) || !head_of || !value_of) return std::nullopt;
    const std::string& head = *head_of;
    // The value one level down: every line after its first indented once more.
    std::string value;
    for (char c : *value_of) {
        value += c;
        if (c == '\n') value += "  ";
    }
    std::string out;
    if (text == "{}") return "{" + head + value + std::string(CLOSE);
    if (auto span = find_member(text, head)) {
        bool last = span->next == text.size() - CLOSE.size();
        std::size_t value_end = last ? span->next : span->next - 1;  // before the comma
        out.reserve(text.size() + value.size());
        out.append(text.substr(0, span->value)).append(value).append(text.substr(value_end));
        return out;
    }
    out.reserve(text.size() + head.size() + value.size() + 1);
    out.append(text.substr(0, text.size() - CLOSE.size())).append(",").append(head).append(value).append(CLOSE);
    return out;
}

std::optional<std::string> registry_text_without(std::string_view text, const std::string& name) {
    auto head = member_head(name);
    if (!written_form(text) || !head) return std::nullopt;
    auto span = find_member(text, *head);
    if (!span) return std::string(text);
    bool last = span->next == text.size() - CLOSE.size();
    bool first = span->start == 1;
    if (first && last) return std::string("{}");
    std::string out(text);
    // A member before the closing line takes the comma before it along.
    if (last) out.erase(span->start - 1, span->next - span->start + 1);
    else out.erase(span->start, span->next - span->start);
    return out;
}

}  // namespace ovrin::tandrel::wireguard
