// clients.json in the client folder: per client its public key, tunnel address,
// creation and expiry dates and the last handshake seen. The server .conf says
// who the clients are; this file keeps what the .conf has no place for. Every
// call expects the caller to hold the FilesLock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

class ClientRegistry {
public:
    explicit ClientRegistry(fs::path path) : path_(std::move(path)) {}

    const fs::path& path() const { return path_; }
    // The whole registry; an empty object when the file is missing, unreadable
    // or corrupt (then rewritten whole by the next change). `to_change`: the
    // caller saves what it got, so the parsed copy kept is handed over.
    ojson load(bool to_change = false) const;
    void save(ojson registry) const;
    // Sets one client's member to `entry`, or removes it.
    void change(const std::string& name, const std::optional<ojson>& entry) const;

private:
    fs::path path_;
};

}  // namespace ovrin::tandrel::wireguard
