// The server side of the main window in tests: a WireGuard server manager
// whose tunnel goes up and down in memory (with scripted failures, and a start
// that can be held half-way), and an agent controller on a temp data folder
// whose world outside is replaced (peers in memory, tunnels in memory, no
// router, no public address). The account client is real and talks to the
// development backend.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "integration/agent.h"
#include "unit/integration/fixture.h"
#include "shell/wireguard/base.h"

namespace ovrin::ui::testing {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class FakeServer : public wireguard::BaseManager {
public:
    explicit FakeServer(const shell::Config& config) : BaseManager(config) {}

    std::string platform_name() const override { return "Linux"; }
    std::string install_hint() const override { return "apt install wireguard-tools"; }
    bool is_installed() override { return installed; }
    bool is_running() override { return running; }
    std::vector<std::string> enable_ip_forwarding() override {
        record("forwarding");
        std::lock_guard lk(mu_);
        return warnings;
    }
    wireguard::LanAccess lan_access_status() override {
        std::lock_guard lk(mu_);
        if (lan_error) throw wireguard::WireGuardError(*lan_error);
        return lan;
    }

    // Every start waits until release_start() while held.
    void hold_start() {
        std::lock_guard lk(mu_);
        held_ = true;
    }
    void release_start() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls()) n += c == call;
        return n;
    }
    void set_start_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        start_error = std::move(e);
    }
    void set_stop_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        stop_error = std::move(e);
    }

    std::atomic<bool> installed{true};
    std::atomic<bool> running{false};
    // Set before the window or the step runs.
    std::vector<std::string> warnings;
    wireguard::LanAccess lan{true, true, true, std::string("eth0")};
    std::optional<std::string> lan_error;

protected:
    void _start_tunnel() override {
        record("start");
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !held_; });
        if (start_error) throw wireguard::WireGuardError(*start_error);
        running = true;
    }
    void _stop_tunnel() override {
        record("stop");
        std::lock_guard lk(mu_);
        if (stop_error) throw wireguard::WireGuardError(*stop_error);
        running = false;
    }
    bool has_admin_rights() const override { return true; }

private:
    void record(const std::string& call) {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<std::string> calls_;
    std::optional<std::string> start_error, stop_error;
};

// What the agent controller meets outside, all in memory.
struct QuietAgent {
    std::shared_ptr<ovrin::testing::MemoryBackend> peers;
    ovrin::testing::FakeTunnels tunnels;
    std::mutex mu;
    std::vector<fs::path> released_from;  // port files whose mappings were released
    // The channels really connect to the backend when set; otherwise they never find the network.
    bool channels = false;

    explicit QuietAgent(const fs::path& data) : peers(std::make_shared<ovrin::testing::MemoryBackend>(data / "clients")) {}

    integration::AgentSeams seams() {
        integration::AgentSeams s;
        s.settings = {{"upnp", {{"root_url", "http://127.0.0.1:9/rootDesc.xml"}}},
                      {"network", {{"probe_host", "127.0.0.1"}, {"probe_port", 9}}}};
        s.backend = peers;
        s.public_ip_on_host = [](const tandrel::config::Settings&) { return false; };
        s.allow_port = [](int port) {
            tandrel::firewall::Result r;
            r.code = "none";
            r.params = {{"port", port}, {"proto", "udp"}};
            return r;
        };
        s.read_link = [] { return ojson{{"interface", "eth0"}, {"kind", "ethernet"}}; };
        s.release_ports = [this](const tandrel::config::Settings&, const fs::path& file) {
            std::lock_guard lk(mu);
            released_from.push_back(file);
            tandrel::upnp::ReleaseResult r;
            r.released = {"51820/UDP"};
            return r;
        };
        s.relay.diagnose = [] { return ojson{{"classification", "public_ip_on_router"}, {"host_public_ip", false}}; };
        s.tunnel_ops = tunnels.ops();
        if (!channels)
            s.prepare_context = [](tandrel::websocket::NotifyContext& ctx) {
                ctx.ext.there_is_connection = [] { return false; };
            };
        return s;
    }
    std::vector<fs::path> released() {
        std::lock_guard lk(mu);
        return released_from;
    }
};

}  // namespace ovrin::ui::testing
