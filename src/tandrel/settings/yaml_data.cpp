#include "tandrel/settings/yaml_data.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>

#include "base/files.h"
#include "base/numbers.h"

namespace ovrin::tandrel::yaml {

namespace {

constexpr const char* STD_TAG = "tag:yaml.org,2002:";
// Guards against alias cycles and alias bombs: our files are small.
constexpr int MAX_DEPTH = 64;
constexpr size_t MAX_NODES = 1'000'000;

// The YAML 1.1 resolvers for plain scalars.
struct Patterns {
    std::regex boolean{"yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"};
    std::regex null{"~|null|Null|NULL|"};
    std::regex integer{
        "[-+]?0b[0-1_]+"
        "|[-+]?0[0-7_]+"
        "|[-+]?(?:0|[1-9][0-9_]*)"
        "|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"};
    std::regex floating{
        "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
        "|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
        "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
        "|[-+]?\\.(?:inf|Inf|INF)"
        "|\\.(?:nan|NaN|NAN)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Splits off a leading sign; returns true for '-'.
bool take_sign(std::string& s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
    return neg;
}

// Base 60 (1:30, 1:30.5): the parts as decimals; no value when the number is
// beyond a double, and none when a part is no number at all.
std::optional<double> sexagesimal(const std::string& s) {
    double v = 0;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos) end = s.size();
        auto part = base::decimal_number(std::string_view(s).substr(start, end - start));
        if (!part) return std::nullopt;
        v = v * 60 + *part;
        start = end + 1;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Numbers beyond a double read as texts: the value is kept as written.
std::optional<ojson> int_value(std::string_view text) {
    std::string s = without_underscores(text);
    bool neg = take_sign(s);
    if (s.find(':') != std::string::npos) {  // base 60, as in 1:30
        auto v = sexagesimal(s);
        if (!v) return std::nullopt;
        if (*v < 9.2e18) return neg ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
        return neg ? -*v : *v;
    }
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
        if (s[1] == 'b') base = 2, s.erase(0, 2);
        else if (s[1] == 'x') base = 16, s.erase(0, 2);
        else base = 8, s.erase(0, 1);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (ec == std::errc() && p == s.data() + s.size()) {
        if (!neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
        if (!neg) return u;
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return static_cast<int64_t>(0 - u);
    }
    // Too large for 64 bits: keep the magnitude as a float.
    long double v = 0;
    for (char c : s) v = v * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    double d = static_cast<double>(neg ? -v : v);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<ojson> float_value(std::string_view text) {
    std::string s = without_underscores(text);
    std::string l = s;
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l.find("nan") != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    bool neg = take_sign(s);
    if (l.find("inf") != std::string::npos)
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    auto v = s.find(':') != std::string::npos ? sexagesimal(s) : base::decimal_number(s);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
}

// How a plain scalar reads; nullopt for a text.
std::optional<ojson> resolve_plain(const std::string& s) {
    if (std::regex_match(s, patterns().null)) return ojson(nullptr);
    if (std::regex_match(s, patterns().boolean)) {
        char c = s[0];
        return ojson(c == 'y' || c == 'Y' || c == 't' || c == 'T' || s == "on" || s == "On" || s == "ON");
    }
    if (std::regex_match(s, patterns().integer)) return int_value(s);
    if (std::regex_match(s, patterns().floating)) return float_value(s);
    return std::nullopt;
}

ojson tagged_scalar(const std::string& tag, const std::string& s) {
    std::string kind = tag.substr(std::char_traits<char>::length(STD_TAG));
    if (kind == "str") return s;
    std::optional<ojson> v = resolve_plain(s);
    auto matches = [&](bool ok) {
        if (!ok) throw YamlError("value " + s + " does not fit its tag !!" + kind);
        return *v;
    };
    if (kind == "null") return matches(v && v->is_null());
    if (kind == "bool") return matches(v && v->is_boolean());
    if (kind == "int") return matches(v && v->is_number_integer());
    if (kind == "float") {
        if (v && v->is_number_integer()) return v->get<double>();
        return matches(v && v->is_number_float());
    }
    throw YamlError("unsupported tag !!" + kind);
}

// Length of the well-formed UTF-8 character at s[i], 0 when there is none; its
// code point goes to `code` when asked for.
size_t utf8_char(std::string_view s, size_t i, uint32_t* code = nullptr) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return 0;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b >> 6) != 2) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    static const uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (code) *code = cp;
    return n + 1;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0, n = 0; i < s.size(); i += n)
        if ((n = utf8_char(s, i)) == 0) return false;
    return true;
}

// yaml-cpp turns the escapes \N and \_ into the single bytes 0x85 and 0xA0;
// the input was checked to be UTF-8, so such bytes can only come from there.
std::string repair_escapes(const std::string& s) {
    if (valid_utf8(s)) return s;
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_char(s, i);
        if (n) {
            out.append(s, i, n);
            i += n;
        } else {
            out += static_cast<char>(0xC2);
            out += s[i++];
        }
    }
    return out;
}

bool plain_collection_tag(const std::string& tag, const char* std_kind) {
    return tag.empty() || tag == "?" || tag == "!" || tag == std::string(STD_TAG) + std_kind;
}

struct Converter {
    Scalars scalars = Scalars::Resolved;
    size_t nodes = 0;

    ojson scalar(const YAML::Node& n) {
        const std::string& tag = n.Tag();
        std::string s = repair_escapes(n.Scalar());
        if (tag == "!") return s;  // quoted
        if (tag.empty() || tag == "?") {
            std::optional<ojson> v = resolve_plain(s);
            if (!v || (scalars == Scalars::AsWritten && !v->is_null())) return s;
            return *v;
        }
        if (tag.rfind(STD_TAG, 0) == 0) return tagged_scalar(tag, s);
        throw YamlError("unsupported tag " + tag);
    }

    std::string key_text(const YAML::Node& k) {
        if (k.IsNull()) return "null";
        if (!k.IsScalar()) throw YamlError("map keys must be plain values");
        return repair_escapes(k.Scalar());
    }

    ojson convert(const YAML::Node& n, int depth) {
        if (depth > MAX_DEPTH || ++nodes > MAX_NODES) throw YamlError("document nested too deeply or too large");
        switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar:
            return scalar(n);
        case YAML::NodeType::Sequence: {
            if (!plain_collection_tag(n.Tag(), "seq")) throw YamlError("unsupported tag " + n.Tag());
            ojson out = ojson::array();
            for (const auto& item : n) out.push_back(convert(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: {
            if (!plain_collection_tag(n.Tag(), "map")) throw YamlError("unsupported tag " + n.Tag());
            ojson out = ojson::object();
            for (const auto& kv : n) out[key_text(kv.first)] = convert(kv.second, depth + 1);
            return out;
        }
        }
        return nullptr;
    }
};

bool reads_as_text(const std::string& s) { return !resolve_plain(s).has_value(); }

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = ojson(d).dump();
    if (s.find('.') == std::string::npos) {
        // 1e+100 is a text in YAML 1.1: floats need a point.
        size_t e = s.find_first_of("eE");
        s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
}

// Texts we let stand unquoted: a conservative set that reads back unchanged in
// any position (yaml-cpp's own check lets "--- x" and similar through).
bool safe_plain(const std::string& s) {
    auto ok = [](unsigned char c) { return std::isalnum(c) || c >= 0x80 || std::strchr(" _./@:+,()-", c); };
    auto first = static_cast<unsigned char>(s.empty() ? ' ' : s[0]);
    if (!(std::isalnum(first) || first >= 0x80 || first == '_' || first == '/')) return false;
    if (s.back() == ' ' || s.back() == ':' || s.find(": ") != std::string::npos) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return ok(static_cast<unsigned char>(c)); });
}

// The writer is our own: yaml-cpp's emitter writes the code points it deems
// illegal (U+FFFE, U+FFFF, U+FDD0 and the like) as U+FFFD, so such a text would
// read back as another one.

// A character that may stand as it is in a plain or single-quoted text: one
// that YAML counts as printable, less the line breaks of YAML 1.1 (NEL, LS, PS),
// the byte order mark and the C1 range with the no-break space, which the
// readers treat in ways of their own. Everything else is escaped.
bool as_is(uint32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
    if (cp <= 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

std::string hex_escape(uint32_t cp) {
    char buf[16];
    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    return buf;
}

std::string double_quoted(std::string_view s, bool escape_non_ascii) {
    std::string out = "\"";
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
        uint32_t cp = 0;
        n = utf8_char(s, i, &cp);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x00: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        default:
            if (!as_is(cp) || (escape_non_ascii && cp >= 0x80)) out += hex_escape(cp);
            else out.append(s, i, n);
        }
    }
    return out + "\"";
}

std::string text_scalar(const std::string& s, NonAscii non_ascii) {
    if (!valid_utf8(s)) throw YamlError("cannot write YAML: a text is not valid UTF-8");
    bool plain_chars = true;
    for (size_t i = 0, n = 0; i < s.size() && plain_chars; i += n) {
        uint32_t cp = 0;
        n = utf8_char(s, i, &cp);
        plain_chars = as_is(cp) && (non_ascii == NonAscii::Keep || cp < 0x80);
    }
    if (!plain_chars) return double_quoted(s, non_ascii == NonAscii::Escape);
    if (safe_plain(s) && reads_as_text(s)) return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A map key longer than this is written as an explicit "? key" entry: YAML
// allows implicit keys of up to 1024 characters only.
constexpr size_t MAX_IMPLICIT_KEY = 1000;

class Writer {
public:
    explicit Writer(NonAscii non_ascii) : non_ascii_(non_ascii) {}

    std::string document(const ojson& v) {
        if (inline_value(v)) out_ = inline_text(v) + "\n";
        else block(v, 0, false);
        return std::move(out_);
    }

private:
    static bool inline_value(const ojson& v) { return !v.is_structured() || v.empty(); }

    std::string inline_text(const ojson& v) const {
        switch (v.type()) {
        case ojson::value_t::array: return "[]";
        case ojson::value_t::object: return "{}";
        case ojson::value_t::string: return text_scalar(v.get_ref<const std::string&>(), non_ascii_);
        case ojson::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case ojson::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case ojson::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case ojson::value_t::number_float: return float_text(v.get<double>());
        default: return "null";
        }
    }

    // A non-empty map or list at `indent`. `continued`: its first line goes on
    // after the "- " of the list item that holds it.
    void block(const ojson& v, int indent, bool continued) {
        const std::string pad(static_cast<size_t>(indent), ' ');
        bool first = true;
        auto start_line = [&] {
            if (!(first && continued)) out_ += pad;
            first = false;
        };
        if (v.is_object()) {
            for (const auto& [k, item] : v.items()) {
                start_line();
                std::string key = text_scalar(k, non_ascii_);
                if (key.size() > MAX_IMPLICIT_KEY) out_ += "? " + key + "\n" + pad + ":";
                else out_ += key + ":";
                value(item, indent + 2);
            }
            return;
        }
        for (const auto& item : v) {
            start_line();
            out_ += "-";
            if (!inline_value(item) && item.is_object()) {
                out_ += " ";
                block(item, indent + 2, true);
            } else {
                value(item, indent + 2);
            }
        }
    }

    // What follows a "key:" or a "-": the value on the same line, or its block
    // on the next lines.
    void value(const ojson& v, int child_indent) {
        if (inline_value(v)) {
            out_ += " " + inline_text(v) + "\n";
        } else {
            out_ += "\n";
            block(v, child_indent, false);
        }
    }

    NonAscii non_ascii_;
    std::string out_;
};

}  // namespace

ojson to_json(const YAML::Node& node, Scalars scalars) {
    Converter c;
    c.scalars = scalars;
    return c.convert(node, 0);
}

ojson parse(std::string_view text, Scalars scalars) {
    if (!valid_utf8(text)) throw YamlError("the text is not valid UTF-8");
    // Raw control characters are not YAML (escapes in quotes are); NUL bytes
    // would also make the parser guess UTF-16 or UTF-32.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw YamlError("control character in the text");
    }
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    return to_json(root, scalars);
}

ojson read_file(const fs::path& path, Scalars scalars) {
    auto text = base::read_text(path);
    if (!text) throw YamlError(path.string() + ": cannot read the file");
    try {
        return parse(*text, scalars);
    } catch (const YamlError& e) {
        throw YamlError(path.string() + ": " + e.what());
    }
}

std::string dump(const ojson& value, NonAscii non_ascii) { return Writer(non_ascii).document(value); }

}  // namespace ovrin::tandrel::yaml
