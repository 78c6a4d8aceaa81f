#include "instance_place.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace ovrin::shell::instance_place {

#ifdef _WIN32

fs::path folder_for(unsigned, const std::string&) { return {}; }
std::optional<std::string> prepare_folder(const fs::path&) { return std::nullopt; }
std::vector<std::string> names_to_try() { return {SOCKET_FILE}; }
std::string own_name() { return SOCKET_FILE; }
std::optional<unsigned> peer_uid(long long) { return std::nullopt; }
bool trusted_listener(unsigned) { return true; }
bool trusted_requester(unsigned) { return true; }

#else

namespace {

#ifdef __APPLE__
constexpr const char* ROOT_FOLDER = "/var/run/ovrin-server";
#else
constexpr const char* ROOT_FOLDER = "/run/ovrin-server";
#endif

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::optional<unsigned> env_uid(const char* name) {
    std::string v = env(name);
    unsigned uid = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return uid;
}

// A real folder (not a link) owned by `uid` that nobody else can write.
bool owned_and_closed(const struct stat& st, unsigned uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

fs::path folder_for(unsigned uid, const std::string& xdg_runtime_dir) {
    if (uid == 0) return ROOT_FOLDER;
    struct stat st {};
    if (!xdg_runtime_dir.empty() && xdg_runtime_dir.front() == '/' && ::lstat(xdg_runtime_dir.c_str(), &st) == 0 &&
        owned_and_closed(st, uid))
        return xdg_runtime_dir;
    return "/tmp/net.ovrin.server-" + std::to_string(uid);
}

std::optional<std::string> prepare_folder(const fs::path& folder) {
    unsigned uid = ::geteuid();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::string("cannot read ") + folder.string() + ": " + std::strerror(errno);
        // Root's folder may be entered by others, so that copies without rights reach it.
        if (::mkdir(folder.c_str(), uid == 0 ? 0711 : 0700) != 0 && errno != EEXIST)
            return std::string("cannot create ") + folder.string() + ": " + std::strerror(errno);
        if (::lstat(folder.c_str(), &st) != 0) return std::string("cannot read ") + folder.string();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return folder.string() + " is not a folder of this user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(folder.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
        return folder.string() + " can be written by others";
    if (::lstat(folder.c_str(), &st) != 0 || !owned_and_closed(st, uid))
        return folder.string() + " can be written by others";
    return std::nullopt;
}

std::string own_name() { return (folder_for(::geteuid(), env("XDG_RUNTIME_DIR")) / SOCKET_FILE).string(); }

std::vector<std::string> names_to_try() {
    std::vector<std::string> names{(fs::path(ROOT_FOLDER) / SOCKET_FILE).string()};
    if (std::string own = own_name(); own != names.front()) names.push_back(own);
    return names;
}

std::optional<unsigned> peer_uid(long long fd) {
#ifdef __APPLE__
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0) return std::nullopt;
    return uid;
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
#endif
}

bool trusted_listener(unsigned uid) { return uid == 0 || uid == ::geteuid() || uid == ::getuid(); }

bool trusted_requester(unsigned uid) {
    if (trusted_listener(uid)) return true;
    // The user who elevated this copy: pkexec and sudo say who it was.
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"})
        if (env_uid(name) == uid) return true;
#ifdef __APPLE__
    // An elevated copy on macOS is not told; the user at the console is the one who asked.
    struct stat st {};
    if (::stat("/dev/console", &st) == 0 && st.st_uid == uid) return true;
#endif
    return false;
}

#endif

}  // namespace ovrin::shell::instance_place
