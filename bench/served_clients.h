// A server of many clients on files, as the native peer backend leaves them
// after that many adds: the server .conf with one named peer per client and
// clients.json beside their configurations. Written at once, for benchmarks
// that need thousands of clients without paying for thousands of adds.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tandrel/wireguard/conf.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::bench {

// Client i is "client<i>" at 10.8.<i / 250>.<2 + i % 250>; the server is
// 10.8.0.1/18, room for 16,000 clients. The keys are real, so the file can go
// to a running interface.
inline void write_served_clients(const std::filesystem::path& server_conf, const std::filesystem::path& configs_dir,
                                 int count) {
    namespace twg = tandrel::wireguard;
    twg::WGConfig cfg;
    cfg.interface.append("PrivateKey", twg::x25519_private_key());
    cfg.interface.append("Address", "10.8.0.1/18");
    cfg.interface.append("ListenPort", "51820");
    auto registry = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
        std::string name = "client" + std::to_string(i);
        std::string ip = "10.8." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
        std::string pub = twg::x25519_public_key(twg::x25519_private_key());
        twg::Peer p;
        p.name = name;
        p.fields.append("PublicKey", pub);
        p.fields.append("PresharedKey", twg::genpsk());
        p.fields.append("AllowedIPs", ip + "/32");
        cfg.peers.push_back(std::move(p));
        registry.push_back({name,
                            {{"public_key", pub},
                             {"address", ip},
                             {"created", "2026-12-01"},
                             {"expires", nullptr},
                             {"last_handshake", 1767000000 + i}}});
    }
    base::write_secret(server_conf, twg::dump(cfg));
    std::filesystem::create_directories(configs_dir);
    base::write_atomic(configs_dir / "clients.json", registry.dump(2, ' ', true));
}

}  // namespace ovrin::bench
