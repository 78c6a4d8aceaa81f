// Files as this process last read or wrote them, parsed. Every add, removal
// and client listing reads the whole server file and clients.json, and with a
// few hundred clients parsing them is most of an add's own work. An entry is
// used only while its check still matches the file; `take` hands the parsed
// copy over to a change, which puts the changed one back when it saves.
// Nothing is kept once keep_parsed_files(false) has been called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/file_info.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/wireguard/conf.h"

namespace ovrin::tandrel::wireguard {

// Whether this process keeps the parsed server file and clients.json between
// calls (on by default: without it a run of adds is mostly parsing). The
// long-running agents turn it off: they list the clients once per status
// message, where parsing both costs about 2 ms every 20 s, and the copies
// would stay resident (about 200 kB at 250 clients) on a small board.
void keep_parsed_files(bool keep);
bool keeping_parsed_files();

template <class Check, class T>
class SeenFiles {
public:
    std::optional<T> get(const fs::path& path, const Check& check, bool take = false) {
        std::lock_guard lk(mu_);
        auto it = seen_.find(path.string());
        if (it == seen_.end() || !(it->second.first == check)) return std::nullopt;
        if (!take) return it->second.second;
        std::optional<T> out(std::move(it->second.second));
        seen_.erase(it);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    // Copies a value handed as an lvalue only when it is kept: in the agent,
    // which keeps nothing, a copy of clients.json on every read was pure cost.
    template <class V>
    void put(const fs::path& path, Check check, V&& value) {
        if (!keeping_parsed_files()) return;
        std::lock_guard lk(mu_);
        seen_.insert_or_assign(path.string(), std::pair<Check, T>(std::move(check), T(std::forward<V>(value))));
    }

private:
    std::mutex mu_;
    std::map<std::string, std::pair<Check, T>> seen_;
};

// clients.json is checked by its stamp: same inode, size and change times.
using FileStamp = base::FileStamp;

std::optional<FileStamp> stamp_of(const fs::path& path);

// The stamp each clients.json had when this process last wrote it. While the
// file still has it, its text is the registry's written form, and one client
// added or removed is an edit of that text (registry_text). A few bytes per
// file, kept whether or not parsed copies are.
class WrittenStamps {
public:
    void put(const fs::path& path, const FileStamp& stamp);
    bool ours(const fs::path& path, const FileStamp& stamp);

private:
    std::mutex mu_;
    std::map<std::string, FileStamp> stamps_;
};

WrittenStamps& written_registries();
SeenFiles<FileStamp, ojson>& registry_cache();
// The server file is the source of truth, and an edit within the resolution of
// the file times could keep its stamp: it is read every time, and only the
// parsing is spared while its text is the one seen last.
SeenFiles<std::string, WGConfig>& server_cache();

}  // namespace ovrin::tandrel::wireguard
