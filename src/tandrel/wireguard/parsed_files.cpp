/*
 * Holds the process-wide caches and written-file stamps behind accessor functions, with the switch
 * that decides whether parsed copies are kept.
 */
#include "tandrel/wireguard/parsed_files.h"

#include <atomic>

namespace ovrin::tandrel::wireguard {

namespace {

std::atomic<bool> keeping{true};

}  // namespace

void keep_parsed_files(bool keep) {
    // Set before the clearing, so that a put starting afterwards stores nothing; the written
    // stamps are left alone.
    keeping.store(keep);
    if (keep) return;
    registry_cache().clear();
    server_cache().clear();
}

bool keeping_parsed_files() { return keeping.load(); }

std::optional<FileStamp> stamp_of(const fs::path& path) {
    return base::file_stamp(path);
}

void WrittenStamps::put(const fs::path& path, const FileStamp& stamp) {
    std::lock_guard lk(mu_);
    stamps_.insert_or_assign(path.string(), stamp);
}

// A path with no recorded stamp counts as not ours.
bool WrittenStamps::ours(const fs::path& path, const FileStamp& stamp) {
    std::lock_guard lk(mu_);
    auto it = stamps_.find(path.string());
    return it != stamps_.end() && it->second == stamp;
}

WrittenStamps& written_registries() {
    // Built on the first call; C++ makes that initialisation thread-safe.
    static WrittenStamps stamps;
    return stamps;
}

SeenFiles<FileStamp, ojson>& registry_cache() {
    static SeenFiles<FileStamp, ojson> cache;
    return cache;
}

SeenFiles<std::string, WGConfig>& server_cache() {
    static SeenFiles<std::string, WGConfig> cache;
    return cache;
}

}  // namespace ovrin::tandrel::wireguard
