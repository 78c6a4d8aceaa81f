#include "tandrel/wireguard/registry_text.h"

namespace ovrin::tandrel::wireguard {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view MEMBER_START = "\n  \"";
constexpr std::string_view CLOSE = "\n}";

bool written_form(std::string_view text) {
    return text == "{}" || (text.starts_with("{\n  \"") && text.ends_with(CLOSE));
}

// The start of a member's line ("\n  \"<name>\": ") for the name as written.
std::string member_head(const std::string& name) {
    return "\n  " + ojson(name).dump(-1, ' ', true) + ": ";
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
    if (!written_form(text)) return std::nullopt;
    // The value one level down: every line after its first indented once more.
    std::string value = entry.dump(2, ' ', true);
    for (std::size_t i = value.find('\n'); i != std::string::npos; i = value.find('\n', i + 1)) value.insert(i + 1, "  ");
    std::string head = member_head(name);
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
    if (!written_form(text)) return std::nullopt;
    auto span = find_member(text, member_head(name));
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
