// A controller on a temp data folder with the world outside replaced: peer
// backend in memory, tunnels in memory, scripted diagnosis, firewall, public
// address and link, and channels that never find the network.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/config.h"
#include "shell/i18n.h"
#include "integration/agent.h"
#include "lib/testutil.h"
#include "unit/tandrel/relay/fakes.h"

namespace ovrin::testing {

using ojson = nlohmann::ordered_json;
namespace wg = tandrel::wireguard;

// Clients as names in creation order; client-state records set by the test.
class MemoryBackend : public wg::WireGuardBackend {
public:
    // The base is given the interface name "wgt", the same one that SetUp writes into the ini, so
    // controller and backend agree on it. The folder is only stored for building paths; nothing is
    // created on disk here.
    explicit MemoryBackend(fs::path dir) : wg::WireGuardBackend("wgt"), dir_(std::move(dir)) {}

    wg::ClientRecord add_client(const std::string& name, int, const ojson& = ojson::object()) override {
        if (before_add) before_add(name);
        std::lock_guard lk(mu);
        names.push_back(name);
        wg::ClientRecord r;
        r.name = name;
        r.address = "10.8.0." + std::to_string(1 + names.size());
        return r;
    }
    // The scripted failure is checked before the erase, so a name that cannot be removed stays
    // listed. An unknown name gives false, and a name added twice loses both entries in one call.
    bool remove_client(const std::string& name) override {
        std::lock_guard lk(mu);
        if (fail_remove.count(name)) throw wg::WireGuardError("cannot remove " + name);
        return std::erase(names, name) > 0;
    }
    fs::path client_conf_path(const std::string& name) const override { return conf_path_in(dir_, name); }
    std::vector<std::string> list_clients() const override {
        std::lock_guard lk(mu);
        if (fail_list) throw wg::WireGuardError("cannot read the server file");
        return names;
    }
    // Hands out whatever the test put in states, unrelated to names: adding a client does not make
    // it appear here.
    ojson connected_clients() override {
        std::lock_guard lk(mu);
        if (fail_states) throw wg::WireGuardError("wg show failed");
        return states;
    }
    bool is_running() const override { return false; }

    // Mutable so that the const list_clients can lock it. A test that changes the names, states or
    // failure flags while the controller may be working should hold it too.
    mutable std::mutex mu;
    std::vector<std::string> names;
    ojson states = ojson::array();
    std::set<std::string> fail_remove;
    std::function<void(const std::string&)> before_add;  // runs on the adding thread
    bool fail_list = false;
    bool fail_states = false;

private:
    fs::path dir_;
};

// The callbacks from seams() capture this and read the members when called, so a flag flipped
// after make() still takes effect. The backend pointer is copied at make(): changing the object it
// points to is seen later, replacing the member is not.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::i18n::reset_for_tests();
        shell::i18n::set_texts_dir(fs::path(OVRIN_SOURCE_DIR) / "assets" / "i18n");
        // The backend address is a loopback port, so a request that slips through stays on this
        // machine. The data folder must match data(), which the tests and the memory backend use
        // directly.
        ini = dir.write("config.ini", "[backend]\nbase_url = http://127.0.0.1:9\n[agent]\ndata_dir = " +
                                          data().string() + "\n[wireguard]\ninterface_name = wgt\n");
        fs::create_directories(data());
        backend = std::make_shared<MemoryBackend>(data() / "clients");
    }
    void TearDown() override {
        // The controller goes before the language state is reset, so nothing it still does while
        // shutting down runs against cleared texts.
        agent.reset();
        shell::i18n::reset_for_tests();
    }

    fs::path data() const { return dir / "data"; }

    // The seams every test starts from; change members before make().
    integration::AgentSeams seams() {
        integration::AgentSeams s;
        // Nothing reaches past loopback: the router lookup and the connectivity
        // probe go to a closed local port.
        s.settings = {{"upnp", {{"root_url", "http://127.0.0.1:9/rootDesc.xml"}}},
                      {"network", {{"probe_host", "127.0.0.1"}, {"probe_port", 9}}}};
        s.backend = backend;
        s.public_ip_on_host = [this](const tandrel::config::Settings&) { return on_host.load(); };
        s.allow_port = [this](int port) {
            if (firewall_error) throw std::runtime_error(*firewall_error);
            tandrel::firewall::Result r;
            r.code = "opened";
            r.changed = true;
            r.params = {{"port", port}, {"proto", "udp"}, {"backend", "ufw"}};
            return r;
        };
        s.read_link = [this] {
            // Counted before the failure check, so failed reads count as well.
            ++link_reads;
            if (link_fails) throw std::runtime_error("ip route failed");
            return ojson{{"interface", "eth0"}, {"kind", "ethernet"}};
        };
        // Time stands still until the test moves clock; no real waiting is involved.
        s.now = [this] { return clock; };
        s.release_ports = [this](const tandrel::config::Settings&, const fs::path& file) {
            // Recorded ahead of the throw, so a test can see that a release was attempted even
            // when it failed.
            released_from.push_back(file);
            if (release_throws) throw std::runtime_error("no router");
            return release;
        };
        s.relay.diagnose = [this] {
            std::lock_guard lk(diag_mu);
            return diagnosis;
        };
        s.tunnel_ops = tunnels.ops();
        s.prepare_context = [this](tandrel::websocket::NotifyContext& ctx) {
            ctx.ext.there_is_connection = [] { return false; };
            // Only the address is kept, so an entry may be used just as long as the context it
            // points to is alive.
            contexts.push_back(&ctx);
        };
        return s;
    }
    integration::AgentController& make(std::shared_ptr<auth::AuthClient> auth = nullptr) {
        // When called again, the new controller is built before the old one is destroyed, so both
        // exist for a moment. A reference from an earlier call is then dangling.
        agent = std::make_unique<integration::AgentController>(shell::Config(ini), std::move(auth), seams());
        return *agent;
    }
    void set_diagnosis(ojson d) {
        std::lock_guard lk(diag_mu);
        diagnosis = std::move(d);
    }

    // A ready provisioning record; members replaced or removed by the test.
    static ojson record() {
        // The port 51820 stands in vpn_port and on both sides of the mapping; a test that changes
        // one usually has to change the others. The name has non-ASCII letters, so it also
        // exercises UTF-8 handling.
        return ojson{{"state", "ready"},
                     {"device_token", "dt-1"},
                     {"email", "ana@example.com"},
                     {"ws_token", "wst-1"},
                     {"vpn_name", "Casa de Ñandú"},
                     {"vpn_port", 51820},
                     {"upnp_config",
                      ojson::array({{{"Name", "VPN"}, {"Protocol", "UDP"}, {"ExternalPort", 51820},
                                     {"InternalPort", 51820}, {"Active", true}}})},
                     {"plan", {{"name", "pro"}, {"relay", true}}}};
    }

    static std::string t(std::string_view key, const shell::i18n::Vars& vars = {}) { return shell::i18n::t(key, vars); }

    TempDir dir;
    fs::path ini;
    std::shared_ptr<MemoryBackend> backend;
    FakeTunnels tunnels;
    std::atomic<bool> on_host{false};
    std::optional<std::string> firewall_error;
    int link_reads = 0;
    bool link_fails = false;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
    tandrel::upnp::ReleaseResult release;
    bool release_throws = false;
    std::vector<fs::path> released_from;
    std::mutex diag_mu;
    ojson diagnosis = {{"classification", "public_ip_on_router"}, {"host_public_ip", false}};
    std::vector<tandrel::websocket::NotifyContext*> contexts;
    base::LogCapture capture;
    // Declared last, so it is destroyed first, while the members its callbacks refer to still
    // exist.
    std::unique_ptr<integration::AgentController> agent;
};

}  // namespace ovrin::testing
