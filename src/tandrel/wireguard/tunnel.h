// Bringing WireGuard interfaces up and down from their .conf file (wg-quick on
// Linux and macOS, WireGuard for Windows' tunnel services on Windows), telling
// whether one is up, reading its first peer's handshake, and the per-peer
// routes macOS needs. Interfaces only: peers belong to the peer backends.
// Holds no state; every call may block while its tools run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovrin::tandrel::wireguard::tunnel {

namespace fs = std::filesystem;

class TunnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

extern const std::vector<fs::path> BREW_DIRS;
// A handshake at most this old (strictly less) counts as online.
inline constexpr int64_t HANDSHAKE_ONLINE_SECONDS = 180;

struct Handshake {
    bool readable = false;  // false: the state could not be read at all
    bool online = false;
    int64_t last_handshake = 0;  // UNIX time, 0 for never
    std::optional<std::string> endpoint;
    int64_t rx = 0;
    int64_t tx = 0;

    // {"online": false} when unreadable, otherwise every field.
    nlohmann::ordered_json to_json() const;
};

// The name under which `wg` knows the interface (on macOS the utunN name that
// wg-quick recorded; elsewhere the name itself).
std::string real_interface(const std::string& name);
// The same, reading wg-quick's name files from `run_dir` (tests).
std::string real_interface(const std::string& name, const fs::path& run_dir);

// macOS only: one route per AllowedIPs destination through the interface.
void add_routes(const std::string& name, const std::string& allowed_ips);
void del_routes(const std::string& name, const std::string& allowed_ips);

// Up in this network namespace: a wireguard-go socket of an interface that
// lives in another namespace does not count, nor does its handshake.
bool is_up(const std::string& name);
// Fast path of is_up for userspace WireGuard (wireguard-go): its control socket
// accepts a connection. False says nothing: kernel interfaces have no socket.
bool uapi_listening(const std::string& real_name);
Handshake handshake(const std::string& name);
// Reads a `wg show <if> dump` text; `now` is UNIX seconds.
Handshake handshake_from_dump(const std::string& dump, int64_t now);

// Throws TunnelError. Does nothing when the interface is already up.
void up(const fs::path& conf_path, const std::string& name);
// Never fails.
void down(const std::string& name, const std::optional<fs::path>& conf_path = std::nullopt);
void restart(const fs::path& conf_path, const std::string& name);

// Polls `condition` every `poll_seconds` until it holds or `seconds` pass (an
// exception counts as false). On time-out: soft logs and returns false; hard
// throws TunnelError.
bool wait_for(const std::function<bool()>& condition, double seconds, const std::string& description, bool soft,
              double poll_seconds = 0.5);

}  // namespace ovrin::tandrel::wireguard::tunnel
