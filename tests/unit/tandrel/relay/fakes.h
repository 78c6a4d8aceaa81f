// Stand-ins for the tunnel tools and the peer backend: interfaces that go up
// and down in memory, with scripted failures, and every call recorded.
#pragma once

#include "tandrel/relay/relay.h"
#include "tandrel/wireguard/tunnel.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ovrin::testing {

struct FakeTunnels {
    std::set<std::string> up;                 // interfaces that are up
    std::vector<std::string> calls;           // "up wg-relay", "restart wg0", ...
    std::set<std::string> fail_up, fail_restart;
    std::set<std::string> restart_leaves_down;  // restart "works" but the interface stays down
    nlohmann::ordered_json handshake = {{"online", false}};

    tandrel::relay::TunnelOps ops() {
        using tandrel::wireguard::tunnel::TunnelError;
        tandrel::relay::TunnelOps o;
        o.up = [this](const std::filesystem::path&, const std::string& name) {
            calls.push_back("up " + name);
            if (fail_up.count(name)) throw TunnelError("wg-quick up " + name + ": failed");
            up.insert(name);
        };
        o.down = [this](const std::string& name, const std::optional<std::filesystem::path>&) {
            calls.push_back("down " + name);
            up.erase(name);
        };
        o.restart = [this](const std::filesystem::path&, const std::string& name) {
            calls.push_back("restart " + name);
            up.erase(name);
            if (fail_restart.count(name)) throw TunnelError("wg-quick up " + name + ": failed");
            if (!restart_leaves_down.count(name)) up.insert(name);
        };
        o.is_up = [this](const std::string& name) { return up.count(name) > 0; };
        o.handshake = [this](const std::string&) { return handshake; };
        return o;
    }
    size_t count(const std::string& call) const {
        size_t n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
};

// A peer backend with a server .conf and nothing else.
class FakeBackend : public tandrel::wireguard::WireGuardBackend {
public:
    FakeBackend(std::optional<std::filesystem::path> conf, std::string iface = "wg0")
        : WireGuardBackend(std::move(iface)), conf_(std::move(conf)) {}
    std::optional<std::filesystem::path> server_conf() const override { return conf_; }

private:
    std::optional<std::filesystem::path> conf_;
};

}  // namespace ovrin::testing
