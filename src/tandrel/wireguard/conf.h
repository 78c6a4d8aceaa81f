// WireGuard .conf files as the server, the clients and the relay tunnel use them.
// Every peer can carry a name, written as PiVPN-style "### begin/end <name>"
// markers so a client's block can be found again by its name. Keys keep the
// letters and case found in the file; lookups ignore case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::tandrel::wireguard {

// The entries of one section, in file order. A hand-made file may repeat a key
// (wg-quick runs every PostUp line); such repeats are kept as separate entries so
// that a rewrite loses none of them. Lookups return the first match.
class Fields {
public:
    using Entry = std::pair<std::string, std::string>;

    // The value of the first entry whose key matches case-insensitively.
    std::optional<std::string> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    // Replaces the value of the first entry with this exact key text, else appends.
    void set(std::string key, std::string value);
    // Appends without looking for an existing entry (what the parser does).
    void append(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }
    // Removes every entry whose key matches case-insensitively; returns how many.
    size_t erase(std::string_view key);

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    bool operator==(const Fields&) const = default;

private:
    std::vector<Entry> entries_;
};

struct Peer {
    std::optional<std::string> name;
    Fields fields;

    std::optional<std::string> get(std::string_view key) const { return fields.find(key); }
    std::string get(std::string_view key, std::string dflt) const { return fields.find(key).value_or(std::move(dflt)); }
    bool operator==(const Peer&) const = default;
};

struct WGConfig {
    Fields interface;
    std::vector<Peer> peers;

    std::optional<std::string> get(std::string_view key) const { return interface.find(key); }
    std::string get(std::string_view key, std::string dflt) const {
        return interface.find(key).value_or(std::move(dflt));
    }

    // First peer, in file order, whose name equals `name` exactly or whose
    // PublicKey equals `public_key`; nullptr when none does.
    const Peer* find_peer(const std::optional<std::string>& name,
                          const std::optional<std::string>& public_key = std::nullopt) const;
    Peer* find_peer(const std::optional<std::string>& name,
                    const std::optional<std::string>& public_key = std::nullopt);

    bool operator==(const WGConfig&) const = default;
};

// Never fails: lines it does not understand are skipped.
WGConfig parse(std::string_view text);
// The whole file, names written as begin/end markers, LF line ends.
std::string dump(const WGConfig& cfg);
// What `wg setconf`/`wg syncconf` accept: no names, no wg-quick-only keys.
std::string strip_for_wg(const WGConfig& cfg);

}  // namespace ovrin::tandrel::wireguard
