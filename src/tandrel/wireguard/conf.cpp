/*
 * Turns .conf text into a WGConfig and writes it back, either whole or cut down to the keys wg
 * itself takes. parse goes through the text line by line and gives each setting to the section
 * open at that point; of the comments it keeps just the peer names. dump and strip_for_wg share
 * write_fields and differ in the key filter and the name markers. Entries, repeated keys and peers
 * keep their order through parse and dump, while other comments, blank lines and settings outside
 * [Interface] and [Peer] are lost.
 */
#include "tandrel/wireguard/conf.h"

#include <array>
#include <cctype>

#include "base/text.h"

namespace ovrin::tandrel::wireguard {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// `s` without the blanks around it, as base::trim but without a copy: a large
// server file has tens of thousands of lines.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Bytes from 0x80 up count as letters, so "### endé" in UTF-8 is not taken for an end marker. The
// cast is needed because isalnum is undefined for a negative char.
bool is_word(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

// A small cursor over one trimmed line, enough for the three marker forms
// without paying for std::regex on every line of a large server file.
struct Cursor {
    std::string_view s;
    size_t i = 0;

    size_t skip_spaces() {
        size_t start = i;
        while (i < s.size() && is_space(s[i])) ++i;
        return i - start;
    }
    // On a mismatch the cursor stays where it was. i does not pass s.size(), so the subtraction
    // cannot wrap.
    bool word(std::string_view w) {
        if (s.size() - i < w.size() || !base::iequals(s.substr(i, w.size()), w)) return false;
        i += w.size();
        return true;
    }
    bool at_end() const { return i >= s.size(); }
    std::string rest() const { return base::trim(s.substr(i)); }
};

// "###" blanks "begin" blanks(>=1) name
std::optional<std::string> begin_marker(std::string_view line) {
    Cursor c{line};
    if (!c.word("###")) return std::nullopt;
    c.skip_spaces();
    if (!c.word("begin")) return std::nullopt;
    // The line comes in trimmed, so a bare "### begin" has no blank after the word and is refused,
    // as is "### beginbob"; "###begin bob" gives "bob".
    if (c.skip_spaces() == 0 || c.at_end()) return std::nullopt;
    return c.rest();
}

// "###" blanks "end" followed by a word boundary
bool end_marker(std::string_view line) {
    Cursor c{line};
    if (!c.word("###")) return false;
    c.skip_spaces();
    if (!c.word("end")) return false;
    // "### end" and "### end bob" match, "### ending" does not.
    return c.at_end() || !is_word(line[c.i]);
}

// "#" blanks "Name" blanks (":"|"=") blanks name
std::optional<std::string> name_comment(std::string_view line) {
    Cursor c{line};
    if (!c.word("#")) return std::nullopt;
    c.skip_spaces();
    if (!c.word("name")) return std::nullopt;
    c.skip_spaces();
    if (c.at_end() || (line[c.i] != ':' && line[c.i] != '=')) return std::nullopt;
    ++c.i;
    c.skip_spaces();
    if (c.at_end()) return std::nullopt;
    return c.rest();
}

// Lines end at LF, CRLF or CR.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        f(text.substr(start, i - start));
        // Steps over the LF of a CRLF, which would otherwise count as an empty line of its own.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) f(text.substr(start));
}

// A null `keep` writes every entry.
void write_fields(std::string& out, const Fields& fields, bool (*keep)(const std::string&)) {
    for (const auto& [k, v] : fields.entries()) {
        if (keep && !keep(k)) continue;
        out += k;
        out += " = ";
        out += v;
        out += '\n';
    }
}

// `allowed` must hold lower-case names, since the key alone is lowered before the comparison.
template <size_t N>
bool in(const std::string& key, const std::array<std::string_view, N>& allowed) {
    std::string k = base::lower(key);
    for (auto a : allowed)
        if (k == a) return true;
    return false;
}

bool wg_interface_key(const std::string& key) {
    static constexpr std::array<std::string_view, 3> keys{"listenport", "fwmark", "privatekey"};
    return in(key, keys);
}

bool wg_peer_key(const std::string& key) {
    static constexpr std::array<std::string_view, 5> keys{"allowedips", "publickey", "persistentkeepalive",
                                                          "endpoint", "presharedkey"};
    return in(key, keys);
}

}  // namespace

std::optional<std::string> Fields::find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (base::iequals(k, key)) return v;
    return std::nullopt;
}

void Fields::set(std::string key, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

size_t Fields::erase(std::string_view key) {
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return base::iequals(e.first, key); });
    return before - entries_.size();
}

// Both criteria are tried on one peer before the next is looked at, so an earlier peer with the
// key wins over a later one with the name.
const Peer* WGConfig::find_peer(const std::optional<std::string>& name,
                                const std::optional<std::string>& public_key) const {
    for (const auto& p : peers) {
        if (name && p.name && *p.name == *name) return &p;
        if (public_key) {
            auto pk = p.get("PublicKey");
            if (pk && *pk == *public_key) return &p;
        }
    }
    return nullptr;
}

Peer* WGConfig::find_peer(const std::optional<std::string>& name, const std::optional<std::string>& public_key) {
    // Casting const away is sound: this overload runs on a non-const object, so its peers are not
    // const either.
    return const_cast<Peer*>(std::as_const(*this).find_peer(name, public_key));
}

WGConfig parse(std::string_view text) {
    WGConfig cfg;
    std::string section;
    bool open_peer = false;  // a [Peer] section is open; it is the last peer
    // An index rather than a pointer, because push_back can move the peers.
    size_t open_index = 0;
    std::optional<std::string> pending_name;

    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = trimmed(raw);
        if (line.empty()) return;
        if (line[0] == '#' || line[0] == ';') {
            if (auto name = begin_marker(line)) {
                // Held until the next [Peer] header, since the marker stands above the section it
                // names.
                pending_name = std::move(name);
                return;
            }
            if (end_marker(line)) return;
            if (open_peer) {
                if (auto name = name_comment(line)) cfg.peers[open_index].name = std::move(name);
            }
            return;
        }
        if (line[0] == '[') {
            // "[Peer]" has b = 1 and e = 4, which gives "peer". "[]" gives an empty section name,
            // so the settings below it are dropped.
            size_t b = line.find_first_not_of("[]");
            size_t e = line.find_last_not_of("[]");
            section = b == std::string::npos ? std::string() : base::lower(base::trim(line.substr(b, e - b + 1)));
            if (section == "peer") {
                cfg.peers.push_back(Peer{std::move(pending_name), {}});
                pending_name.reset();
                open_index = cfg.peers.size() - 1;
                open_peer = true;
            } else {
                open_peer = false;
            }
            return;
        }
        // The first '=' splits the line, because base64 values can end in one: "PublicKey = abc="
        // keeps "abc=" as its value.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return;
        std::string key(trimmed(line.substr(0, eq)));
        std::string value(trimmed(line.substr(eq + 1)));
        if (open_peer) cfg.peers[open_index].fields.append(std::move(key), std::move(value));
        else if (section == "interface") cfg.interface.append(std::move(key), std::move(value));
    });
    return cfg;
}

std::string dump(const WGConfig& cfg) {
    std::string out = "[Interface]\n";
    write_fields(out, cfg.interface, nullptr);
    for (const auto& p : cfg.peers) {
        out += '\n';
        // Must come before [Peer], or parse would give the name to the following peer.
        if (p.name) out += "### begin " + *p.name + "\n";
        out += "[Peer]\n";
        write_fields(out, p.fields, nullptr);
        if (p.name) out += "### end " + *p.name + "\n";
    }
    return out;
}

// wg refuses the keys that belong to wg-quick, so the filter lists what may pass: ListenPort
// stays, while Address, DNS and PostUp go.
std::string strip_for_wg(const WGConfig& cfg) {
    std::string out = "[Interface]\n";
    write_fields(out, cfg.interface, wg_interface_key);
    for (const auto& p : cfg.peers) {
        out += "\n[Peer]\n";
        write_fields(out, p.fields, wg_peer_key);
    }
    return out;
}

}  // namespace ovrin::tandrel::wireguard
