/*
 * Turns the text of a peer dump and the JSON registry of clients into listing rows, all built by
 * one helper so that a running and a stopped tunnel give the same members. With the tunnel up,
 * client_states walks the peer lines, merges each later handshake into the caller's registry and
 * emits a row. With it down, stopped_client_states works from that registry alone, so a handshake
 * outlives the tunnel only if the caller stores the registry when told it changed. dump_has_peer
 * scans the raw text and needs no registry.
 */
#include "tandrel/wireguard/peer_dump.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/wireguard/listing_texts.h"

namespace ovrin::tandrel::wireguard {

namespace {

std::string first_allowed(const std::string& allowed) {
    if (allowed == "(none)" || allowed.empty()) return "-";
    // Cuts at the first slash, so "A/32,B/128" gives "A"; without a slash find returns npos and
    // the whole text is kept.
    return allowed.substr(0, allowed.find('/'));
}

// Text that is not a whole number counts as 0, so one odd field does not stop the listing.
int64_t field_int(const std::string& s) { return base::whole_number<int64_t>(s).value_or(0); }

int64_t remembered(const ojson& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("last_handshake");
    return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// One client's row of a listing. Its members are appended in this order with
// no lookup, since each name comes once; a listing holds thousands of rows.
ojson client_record(const std::string& name, std::string remote, std::string virtual_ip, std::string received,
                    std::string sent, int64_t seen, int64_t handshake, bool connected) {
    ojson r = ojson::object();
    ojson::object_t::Container& m = r.get_ref<ojson::object_t&>();
    m.reserve(8);
    m.emplace_back("Name", name);
    m.emplace_back("Remote IP", std::move(remote));
    m.emplace_back("Virtual IP", std::move(virtual_ip));
    m.emplace_back("Bytes Received", std::move(received));
    m.emplace_back("Bytes Sent", std::move(sent));
    m.emplace_back("Last Seen", last_seen_text(seen));
    m.emplace_back("Last Handshake", handshake);
    m.emplace_back("connected", connected);
    return r;
}

}  // namespace

ojson client_states(const std::string& dump, const std::map<std::string, std::string>& names, ojson& registry,
                    int64_t now, bool& changed) {
    ojson out = ojson::array();
    if (!registry.is_object()) registry = ojson::object();
    // The registry's members by name, made once: looking each peer up in the
    // ordered object itself is a scan of every client before it.
    ojson::object_t::Container& members = registry.get_ref<ojson::object_t&>();
    std::unordered_map<std::string, size_t> position;
    position.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) position.emplace(members[i].first, i);
    auto lines = base::split_lines(dump);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto f = base::split(lines[i], '\t');
        if (f.size() < 8) continue;
        const std::string& key = f[0];
        auto named = names.find(key);
        std::string name = named != names.end() ? named->second : key.substr(0, 8);
        int64_t live = field_int(f[4]);
        // A new name gets the size before the append as its index: with 3 members it is stored as
        // 3 and lands in members[3]. Peers that resolve to the same name share one entry.
        auto [at, fresh] = position.try_emplace(name, members.size());
        if (fresh) members.emplace_back(name, ojson::object());
        // Taken after the append, which may move the members; this is also why the map holds
        // indexes and not pointers.
        ojson& entry = members[at->second].second;
        if (!entry.is_object()) entry = ojson::object();
        int64_t seen = remembered(entry);
        // The remembered time only moves forward: with 500 remembered and 0 in the dump, the row
        // shows 500 as last seen and 0 as last handshake. The flag is set here and never cleared,
        // so the caller must start it at false.
        if (live > seen) {
            entry["last_handshake"] = live;
            seen = live;
            changed = true;
        }
        // Counters are raised to at least 0 before the unsigned cast, where -1 would become a huge
        // number. A handshake 300 seconds old is still connected, one of 301 is not.
        out.push_back(client_record(name, f[2] == "(none)" || f[2].empty() ? "-" : f[2], first_allowed(f[3]),
                                    human_bytes(static_cast<uint64_t>(std::max<int64_t>(0, field_int(f[5])))),
                                    human_bytes(static_cast<uint64_t>(std::max<int64_t>(0, field_int(f[6])))), seen,
                                    live, live != 0 && now - live <= ONLINE_WINDOW));
    }
    return out;
}

bool dump_has_peer(std::string_view dump, std::string_view public_key) {
    // Looked for in place: the dump of a large server is thousands of lines.
    for (size_t at = dump.find('\n'); at != std::string_view::npos; at = dump.find('\n', at + 1)) {
        size_t start = at + 1;
        if (start >= dump.size() || dump.compare(start, public_key.size(), public_key) != 0) continue;
        size_t end = start + public_key.size();
        // The key has to fill the whole first field: "abc" must not match a line starting with
        // "abcd". A '\r' ends it only as part of a line end.
        if (end == dump.size() || dump[end] == '\t' || dump[end] == '\n' ||
            (dump[end] == '\r' && (end + 1 == dump.size() || dump[end + 1] == '\n')))
            return true;
    }
    return false;
}

ojson stopped_client_states(const ojson& registry) {
    ojson out = ojson::array();
    if (!registry.is_object()) return out;
    // Sorted by name, each with its entry: no lookup by name afterwards.
    std::vector<const std::pair<const std::string, ojson>*> members;
    members.reserve(registry.size());
    // Only pointers are sorted, so no entry is copied; they hold as long as the registry is left
    // unmodified.
    for (const auto& member : registry.get_ref<const ojson::object_t&>()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* member : members) {
        const std::string& name = member->first;
        const ojson& entry = member->second;
        std::string address = "-";
        if (entry.is_object())
            if (auto it = entry.find("address");
                it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                address = it->get_ref<const std::string&>();
        out.push_back(client_record(name, "-", address, "0B", "0B", remembered(entry), 0, false));
    }
    return out;
}

}  // namespace ovrin::tandrel::wireguard
