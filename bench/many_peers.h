// A peer backend of 250 clients in the shape the native backend reports them,
// held in memory, for benchmarks of what is built from the client list.
#pragma once

#include <string>
#include <vector>

#include "tandrel/wireguard/base.h"

namespace ovrin::bench {

class ManyPeers : public tandrel::wireguard::WireGuardBackend {
public:
    static constexpr int COUNT = 250;

    std::vector<std::string> list_clients() const override {
        std::vector<std::string> names;
        for (int i = 0; i < COUNT; ++i) names.push_back("client" + std::to_string(i));
        return names;
    }
    nlohmann::ordered_json connected_clients() override {
        auto out = nlohmann::ordered_json::array();
        for (int i = 0; i < COUNT; ++i) {
            out.push_back({{"Name", "client" + std::to_string(i)},
                           {"Remote IP", "198.51.100." + std::to_string(i % 250) + ":51820"},
                           {"Virtual IP", "10.8." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250)},
                           {"Bytes Received", "1.2 MiB"},
                           {"Bytes Sent", "12.5 MiB"},
                           {"Last Seen", "2026-12-20 21:00:00"},
                           {"connected", i % 3 == 0}});
        }
        return out;
    }
    bool is_running() const override { return true; }
};

}  // namespace ovrin::bench
