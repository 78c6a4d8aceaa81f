// A client's configuration as its device imports it: the text of its .conf,
// handed out only for a name that the peer backend knows as a client. Shown as
// a QR code by `ovrin qr` and by the desktop's clients table. The text holds the
// client's private key: callers never log it.
#pragma once

#include <filesystem>
#include <string>

#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

class ClientConfError : public WireGuardError {
public:
    enum class Kind {
        BadName,     // a name client_conf_path refuses
        NotAClient,  // not among the backend's clients
        NoFile,      // a client without a configuration file (none, not a regular file, or empty)
        Unreadable,  // the file is there but cannot be read (`error` says why)
    };
    ClientConfError(Kind kind, const std::string& message, std::filesystem::path path = {}, int error = 0)
        : WireGuardError(message), kind(kind), path(std::move(path)), error(error) {}

    Kind kind;
    std::filesystem::path path;
    int error;  // errno of a failed read
};

// The whole .conf of client `name`. Throws ClientConfError, or the backend's
// WireGuardError when it cannot list its clients.
std::string read_client_conf(const WireGuardBackend& backend, const std::string& name);

}  // namespace ovrin::tandrel::wireguard
