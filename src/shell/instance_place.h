// Where the desktop's single-instance socket lives and whom it may talk to. The
// socket sits in a folder only its owner can write: root's copy in a runtime
// folder of its own (which other users may enter, so that a copy started
// without rights reaches the elevated one), an ordinary user's copy in its
// private runtime folder. A later copy hands over only to a listener run by
// root or by its own user, and a listener acts only on requests from root, its
// own user or the user who elevated it: nobody else can take the name first or
// bring the window forward.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovrin::shell::instance_place {

namespace fs = std::filesystem;

inline constexpr const char* SOCKET_FILE = "net.ovrin.server.gui";

// The folder a copy run by `uid` listens in, for `xdg_runtime_dir` (its
// XDG_RUNTIME_DIR, may be empty): /run/ovrin-server for root (/var/run on
// macOS), the runtime folder when it is a private folder of the user's own,
// otherwise /tmp/net.ovrin.server-UID.
fs::path folder_for(unsigned uid, const std::string& xdg_runtime_dir);

// Creates `folder` when missing and checks it is a real folder owned by this
// user that nobody else can write (root's folder may be entered by others; a
// user's one may not). nullopt when usable, else what is wrong with it.
std::optional<std::string> prepare_folder(const fs::path& folder);

// The socket names a later copy tries, root's copy first.
std::vector<std::string> names_to_try();
// Where this copy listens.
std::string own_name();

// The user id at the other end of a connected local socket; nullopt when unknown.
std::optional<unsigned> peer_uid(long long fd);
// A later copy hands over only to a listener of root or its own user.
bool trusted_listener(unsigned uid);
// A listener acts only on requests of root, its own user or the one who elevated it.
bool trusted_requester(unsigned uid);

}  // namespace ovrin::shell::instance_place
