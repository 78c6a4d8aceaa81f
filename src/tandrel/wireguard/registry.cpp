#include "tandrel/wireguard/registry.h"

#include "base/files.h"
#include "base/json_read.h"
#include "base/log.h"
#include "tandrel/wireguard/files_lock.h"
#include "tandrel/wireguard/parsed_files.h"
#include "tandrel/wireguard/registry_text.h"

namespace ovrin::tandrel::wireguard {

namespace {

base::Logger log() { return base::logger("tandrel.wireguard.native"); }

// The text of the file with the stamp it had while it was read: nullopt when
// it cannot be read, or when it was replaced meanwhile (no stamp then).
std::optional<std::string> read_stamped(const fs::path& path, std::optional<FileStamp>& stamp) {
    stamp = stamp_of(path);
    if (!stamp) return std::nullopt;
    auto text = base::read_text(path);
    if (text && stamp_of(path) != stamp) stamp.reset();
    return text;
}

}  // namespace

ojson ClientRegistry::load(bool to_change) const {
    // Stamped before reading: a file replaced in between is read new and
    // parsed again next time, never taken for the old one.
    auto stamp = stamp_of(path_);
    if (!stamp) return ojson::object();
    if (auto seen = registry_cache().get(path_, *stamp, to_change)) return std::move(*seen);
    auto text = base::read_text(path_);
    if (!text) return ojson::object();
    try {
        ojson j = base::parse_json(*text, path_.string());
        if (j.is_object()) {
            if (!to_change) registry_cache().put(path_, *stamp, j);
            return j;
        }
    } catch (const std::exception&) {
    }
    log()->warn("clients.json is corrupt; regenerating it");
    return ojson::object();
}

void ClientRegistry::save(ojson registry) const {
    fs::create_directories(path_.parent_path());
    replace_file(path_, registry.dump(2, ' ', true), false);
    // Callers hold the files lock, so the file stamped is the one just written.
    if (auto stamp = stamp_of(path_)) {
        written_registries().put(path_, *stamp);
        registry_cache().put(path_, *stamp, std::move(registry));
    }
}

void ClientRegistry::change(const std::string& name, const std::optional<ojson>& entry) const {
    auto apply = [&](ojson& registry) {
        if (entry) registry[name] = *entry;
        else registry.erase(name);
    };
    std::optional<FileStamp> stamp;
    auto text = read_stamped(path_, stamp);
    if (text && stamp && written_registries().ours(path_, *stamp)) {
        auto changed = entry ? registry_text_with(*text, name, *entry) : registry_text_without(*text, name);
        if (changed && *changed == *text) return;  // no such client to remove
        if (changed) {
            auto parsed = registry_cache().get(path_, *stamp, true);
            replace_file(path_, *changed, false);
            if (auto now = stamp_of(path_)) {
                written_registries().put(path_, *now);
                if (parsed) {
                    apply(*parsed);
                    registry_cache().put(path_, *now, std::move(*parsed));
                }
            }
            return;
        }
    }
    ojson registry = load(true);
    if (!entry && !registry.contains(name)) return;
    apply(registry);
    save(std::move(registry));
}

}  // namespace ovrin::tandrel::wireguard
