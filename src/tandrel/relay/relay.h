// Serving through a relay: an outbound WireGuard tunnel (wg-relay) to a relay
// host that forwards a UDP port down to this machine. This module carries the
// decision out; it neither makes it nor talks to the backend (relay_mode does).
// It owns the tunnel key and its owner fingerprint, the tunnel file, the reduced
// MTU of the WireGuard server while relayed (a marked line in the server .conf)
// and the endpoint and MTU that new client files must carry.
//
// No lock here: the coordinator keeps its operations from interleaving.
#pragma once

#include "tandrel/settings/config.h"
#include "tandrel/wireguard/base.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin::tandrel::relay {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline constexpr const char* INTERFACE = "wg-relay";
inline constexpr const char* KEY_FILE = "relay.key";
inline constexpr const char* OWNER_FILE = "relay.key.owner";
inline constexpr int DEFAULT_CLIENT_MTU = 1340;
inline constexpr int DEFAULT_TUNNEL_MTU = 1420;
inline constexpr const char* MTU_MARK = "ovrin-relay";
inline constexpr const char* DEFAULT_TUNNEL_NETWORK = "10.99.0.0/16";

class RelayTunnelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How interfaces go up and down; the real ones are the tunnel module's.
// Failures are tunnel::TunnelError.
struct TunnelOps {
    std::function<void(const fs::path& conf, const std::string& name)> up;
    std::function<void(const std::string& name, const std::optional<fs::path>& conf)> down;
    std::function<void(const fs::path& conf, const std::string& name)> restart;
    std::function<bool(const std::string& name)> is_up;
    std::function<ojson(const std::string& name)> handshake;  // the handshake record

    static TunnelOps real();
};

// A whole number from a relay record member (number or digits) between 1 and
// 65535, else `dflt`.
int int_member(const ojson& info, const char* key, int dflt);

// Refuses (RelayTunnelError) a relay record whose values a tunnel file or the
// user must not see: a value of the wrong type, too long, with characters
// beyond its plain form, or endpoints that are not host:port.
void check_record(const ojson& info);

class RelayTunnel {
public:
    // Without a backend the server MTU and the client defaults are left alone.
    RelayTunnel(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                TunnelOps ops = TunnelOps::real());

    fs::path key_path() const;
    fs::path owner_path() const;
    fs::path conf_path() const;

    // The tunnel's private key; made and saved on first need.
    std::string private_key();
    std::string public_key();
    // Makes sure the key belongs to the server whose device token is `owner`;
    // true when a key of another (or unknown) owner was discarded.
    bool ensure_key_for(const std::string& owner);

    std::string build_conf(const ojson& info);  // throws RelayTunnelError for missing data
    fs::path write_conf(const ojson& info);     // rewrites only when the text changed

    std::vector<std::string> enable(const ojson& info);
    std::vector<std::string> pausar();
    std::vector<std::string> disable();
    bool ensure_up();
    void set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu);
    // The handshake record plus configured, interface and up.
    ojson status();

    // Sets the marked MTU line of the server .conf, or with no MTU takes it away
    // (bringing back the user's own value). True when the file changed.
    bool set_server_mtu(std::optional<int> mtu);
    void reload_server(const fs::path& server_conf, const std::string& interface);

    const std::shared_ptr<wireguard::WireGuardBackend>& backend() const { return backend_; }
    TunnelOps& ops() { return ops_; }

private:
    config::Settings settings_;
    std::shared_ptr<wireguard::WireGuardBackend> backend_;
    TunnelOps ops_;
};

// First 32 lower-case hex digits of the SHA-256 of the text.
std::string fingerprint(const std::string& text);

// The MTU rewrite of a server .conf text, without touching any file: the new
// text, or nothing when it stays as it is.
std::optional<std::string> rewrite_server_mtu(const std::string& text, std::optional<int> mtu);

}  // namespace ovrin::tandrel::relay
