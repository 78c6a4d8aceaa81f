// The main window's dashboard in each state of its hero card (WireGuard
// missing, not set up, stopped, waiting for Ovrin, running, running through
// the relay), with the plan notice as a grey note and as an alert, a table of
// three clients (connected, idle, never seen), and the tray's menu. The window
// is the real one; only what a refresh reads is made up here.
#include <QMenu>
#include <QMutex>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <fstream>
#include <memory>

#include "auth/client.h"
#include "integration/agent.h"
#include "screens.h"
#include "ui/main_window.h"
#include "wireguard/base.h"

namespace ovrin::screenshots {

namespace {

using integration::ClientRow;
using ui::DashboardReading;
using integration::ojson;

const char EMAIL[] = "ana.garcia@example.com";

// A Linux machine whose answers the screens choose (the readings never ask it).
class Manager : public wireguard::BaseManager {
public:
    using BaseManager::BaseManager;
    std::string platform_name() const override { return "Linux"; }
    std::string install_hint() const override { return wireguard::text("wg.install_hint_linux"); }
};

ojson ethernet() { return {{"interface", "enp3s0"}, {"label", "enp3s0"}, {"kind", "ethernet"}, {"speed_mbps", 1000}}; }
ojson wifi() { return {{"interface", "wlp2s0"}, {"label", "wlp2s0"}, {"kind", "wifi"}, {"speed_mbps", nullptr}}; }

std::vector<ClientRow> three_clients() {
    return {{"portatil-ana", true, "2026-12-21 10:42:13", "10.8.0.2"},
            {"movil-luis", false, "2026-12-20 22:05:40", "10.8.0.3"},
            {"tablet-salon", false, "never", "10.8.0.4"}};
}

DashboardReading serving(bool relay) {
    DashboardReading r;
    r.installed = r.running = r.config_exists = true;
    auto& st = r.status;
    st.running = st.status_connected = st.commands_connected = true;
    st.plan_known = true;
    st.plan_name = "Pro";
    st.link = relay ? wifi() : ethernet();
    st.public_ip = "203.0.113.7";
    st.local_ip = "192.168.1.20";
    if (relay) {
        st.mode = "relay";
        st.relay_online = true;
        st.relay_available = true;
        st.relay_name = "Madrid-1";
        st.relay_endpoint = "relay-mad1.ovrin.net:40127";
        st.upnp_diagnose = "router_wan_private_or_cgnat";
        st.upnp = tandrel::upnp::ApplyResult{false, {}, {}, {"no router"}};
    } else {
        st.upnp_diagnose = "public_ip_on_router";
        st.upnp = tandrel::upnp::ApplyResult{true, {"VPN UDP/51820"}, {}, {}};
    }
    st.connected_users = ojson::array({{{"Name", "portatil-ana"}, {"connected", true}}});
    r.clients = three_clients();
    return r;
}

struct State {
    const char* name;
    std::function<DashboardReading()> reading;
    std::vector<const char*> log_keys;
};

const State STATES[] = {
    {"dashboard-missing",
     [] { return DashboardReading{}; },
     {"main.log_wg_missing"}},
    {"dashboard-unconfigured",
     [] {
         DashboardReading r;
         r.installed = true;
         return r;
     },
     {"main.log_requesting"}},
    {"dashboard-stopped",
     [] {
         DashboardReading r = serving(false);
         r.running = false;
         r.status.connected_users = ojson::array();
         r.status.upnp = tandrel::upnp::ApplyResult{true, {}, {"VPN UDP/51820"}, {}};
         for (auto& c : r.clients) c.connected = false;
         return r;
     },
     {"main.log_stopped"}},
    {"dashboard-waiting",
     [] {
         // A plan without the relay on a connection that works: the grey note.
         DashboardReading r = serving(false);
         r.status.commands_connected = false;
         r.status.plan_no_relay = true;
         r.status.plan_name = "Free";
         r.clients.clear();
         r.status.upnp.reset();
         return r;
     },
     {"main.log_started", "main.log_checking_network"}},
    {"dashboard-running", [] { return serving(false); }, {"main.log_started", "main.log_server_of"}},
    {"dashboard-relay", [] { return serving(true); }, {"main.log_server_of"}},
    {"dashboard-plan-alert",
     [] {
         // The same plan behind CGNAT with nobody connected: this machine cannot serve.
         DashboardReading r = serving(false);
         r.status.plan_no_relay = true;
         r.status.plan_name = "Free";
         r.status.upnp_diagnose = "router_wan_private_or_cgnat";
         r.status.upnp = tandrel::upnp::ApplyResult{false, {}, {}, {"no router"}};
         r.status.connected_users = ojson::array();
         for (auto& c : r.clients) c.connected = false;
         return r;
     },
     {"main.log_server_of"}},
};

QString log_text(const char* key) {
    return text(key, {{"hint", wireguard::text("wg.install_hint_linux")},
                      {"vpn", "Casa"},
                      {"email", EMAIL},
                      {"key", "q3Zf8Kd0LmPa"}});
}

}  // namespace

void dashboard_states(Camera& camera) {
    QTemporaryDir dir;
    std::ofstream(dir.filePath("config.ini").toStdString())
        << "[agent]\ndata_dir = " << dir.filePath("data").toStdString() << "\n";
    shell::Config config(dir.filePath("config.ini").toStdString());
    auto client = std::make_shared<auth::AuthClient>(auth::ApiConfig::from(config));
    client->merge_user({{"email", EMAIL}, {"username", EMAIL}});

    auto mu = std::make_shared<QMutex>();
    auto current = std::make_shared<DashboardReading>();
    ui::MainWindowParts parts;
    parts.wg = std::make_shared<Manager>(config);
    parts.agent = std::make_shared<integration::AgentController>(config);
    parts.read = [mu, current] {
        QMutexLocker lock(mu.get());
        return *current;
    };
    parts.run_opening = false;

    for (const State& state : STATES) {
        {
            QMutexLocker lock(mu.get());
            *current = state.reading();
        }
        // A fresh window each time: the plan notice and the log start empty.
        auto window = std::make_unique<ui::MainWindow>(config, client, parts);
        QSignalSpy painted(window.get(), &ui::MainWindow::status_painted);
        camera.wait_until([&] { return painted.count() > 0; }, 60000, "the dashboard's first reading");
        for (const char* key : state.log_keys) window->log_line(log_text(key));
        camera.shoot(state.name, window.get());

        if (std::string(state.name) == "dashboard-running" && window->tray()) {
            QMenu* menu = window->tray()->contextMenu();
            menu->popup(window->mapToGlobal(QPoint(window->width() - 220, 40)));
            camera.wait_until([&] { return menu->isVisible(); }, 60000, "the tray menu");
            camera.shoot("dashboard-tray-menu", menu);
            menu->hide();
        }
        window->hide();
    }
}

}  // namespace ovrin::screenshots
