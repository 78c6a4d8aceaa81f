/*
 * Turns a client name into the text of its file in stages: the backend must accept the name, then
 * list it, and then the file must exist, open and hold something. Each refusal found here becomes
 * a ClientConfError whose kind names the stage that failed.
 */
#include "tandrel/wireguard/client_conf.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace ovrin::tandrel::wireguard {

using Kind = ClientConfError::Kind;

std::string read_client_conf(const WireGuardBackend& backend, const std::string& name) {
    fs::path path;
    try {
        path = backend.client_conf_path(name);
    } catch (const WireGuardError& e) {
        throw ClientConfError(Kind::BadName, e.what());
    }
    // A WireGuardError from this call passes through unchanged, since the try above covers the
    // path step alone.
    std::vector<std::string> names = backend.list_clients();
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw ClientConfError(Kind::NotAClient, "no client named " + base::repr(name), path);

    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // A missing file is let through so that the next test reports it as NoFile, not Unreadable.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw ClientConfError(Kind::Unreadable, "cannot read " + path.string() + ": " + ec.message(), path, ec.value());
    if (!fs::is_regular_file(st))
        throw ClientConfError(Kind::NoFile, "client " + base::repr(name) + " has no configuration file " + path.string(),
                              path);
    // Cleared so that a value left by an earlier call is not reported as the cause; if it stays 0
    // after a failure, EIO stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        int e = errno ? errno : EIO;
        throw ClientConfError(Kind::Unreadable,
                              "cannot read " + path.string() + ": " + std::generic_category().message(e), path, e);
    }
    // Inserting an empty buffer sets failbit on `text`, not on `in`, so an empty file passes the
    // check above and is caught here.
    if (text.str().empty())
        throw ClientConfError(Kind::NoFile, "client " + base::repr(name) + " has an empty configuration file " +
                                                path.string(), path);
    return text.str();
}

}  // namespace ovrin::tandrel::wireguard
