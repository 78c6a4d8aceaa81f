// The main window's dashboard in each of its situations (WireGuard missing,
// no rights, starting, stopping, signing out, not this account's server, not linked, not
// set up, stopped, backend lost, relay needed but not in the plan, relay
// active, running direct), with the plan notice as a grey note and as an
// alert, a table of three clients (connected, idle, never seen), the window
// at 880x720 and 1366x768, the tray's menu and its icons with their tooltips.
// The window is the real one; only what a refresh reads is made up here.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMutex>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <fstream>
#include <memory>
#include <set>

#include "shell/auth/client.h"
#include "integration/agent.h"
#include "screens.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"
#include "shell/wireguard/base.h"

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

using Window = ui::MainWindow;

struct State {
    const char* name;
    std::function<DashboardReading()> reading;
    std::vector<const char*> log_keys;
    // What the workflows report, set once the first reading is painted.
    std::function<void(Window&)> facts = {};
    QSize size = {};  // the window's size when it must be this one
};

DashboardReading stopped_reading() {
    DashboardReading r = serving(false);
    r.running = false;
    r.status = integration::AgentStatus{};
    r.status.plan_known = true;
    for (auto& c : r.clients) c.connected = false;
    return r;
}

const State STATES[] = {
    {"dashboard-missing",
     [] { return DashboardReading{}; },
     {"main.log_wg_missing"}},
    {"dashboard-no-rights", [] { return stopped_reading(); }, {}, [](Window& w) { w.flows().report_no_rights(true); }},
    {"dashboard-starting", [] { return stopped_reading(); }, {"main.log_server_loaded"},
     [](Window& w) { w.flows().report_busy(true, false); }},
    {"dashboard-stopping", [] { return serving(false); }, {"main.log_server_of"},
     [](Window& w) { w.flows().report_busy(true, true); }},
    {"dashboard-signing-out", [] { return serving(false); }, {"main.log_server_of"},
     [](Window& w) { w.flows().report_signing_out(true); }},
    {"dashboard-foreign",
     [] {
         DashboardReading r = stopped_reading();
         r.unlinked = true;
         r.clients.clear();
         return r;
     },
     {"main.log_register_cancelled"}, [](Window& w) { w.flows().report_foreign(true); }},
    {"dashboard-not-linked",
     [] {
         DashboardReading r = stopped_reading();
         r.unlinked = true;
         r.clients.clear();
         return r;
     },
     {"main.log_unlinked"}},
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
    {"dashboard-880x720", [] { return serving(false); }, {"main.log_started", "main.log_server_of"}, {},
     QSize(880, 720)},
    {"dashboard-1366x768", [] { return serving(false); }, {"main.log_started", "main.log_server_of"}, {},
     QSize(1366, 768)},
    {"dashboard-relay", [] { return serving(true); }, {"main.log_server_of"}},
    {"dashboard-relay-needed",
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

// The tray's four icons, each beside the tooltip it comes with: one row per
// state, as the situations above gave them.
void tray_sheet(Camera& camera, const std::vector<ui::TrayLook>& looks) {
    QWidget sheet;
    sheet.setObjectName("traySheet");
    auto* column = new QVBoxLayout(&sheet);
    std::set<int> seen;
    for (const ui::TrayLook& look : looks) {
        if (!seen.insert(static_cast<int>(look.state)).second) continue;
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel(&sheet);
        icon->setPixmap(ui::tray_icon_for(look.state).pixmap(32, 32));
        row->addWidget(icon);
        auto* tip = new QLabel(look.tooltip, &sheet);
        tip->setTextFormat(Qt::PlainText);
        tip->setStyleSheet("background: #ffffdc; border: 1px solid #767676; padding: 3px;");
        row->addWidget(tip);
        row->addStretch(1);
        column->addLayout(row);
    }
    sheet.show();
    camera.wait_until([&] { return sheet.isVisible(); }, 60000, "the tray sheet");
    camera.shoot("dashboard-tray-states", &sheet);
}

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

    std::vector<ui::TrayLook> tray_looks;
    for (const State& state : STATES) {
        {
            QMutexLocker lock(mu.get());
            *current = state.reading();
        }
        // A fresh window each time: the plan notice and the log start empty.
        auto window = std::make_unique<Window>(config, client, parts);
        QSignalSpy painted(window.get(), &ui::MainWindow::status_painted);
        camera.wait_until([&] { return painted.count() > 0; }, 60000, "the dashboard's first reading");
        if (state.facts) state.facts(*window);
        if (state.size.isValid()) {
            window->resize(state.size);
            window->show();
            camera.wait_until([&] { return window->size() == state.size; }, 60000, "the window's size");
        }
        for (const char* key : state.log_keys) window->log_line(log_text(key));
        camera.shoot(state.name, window.get());

        if (std::string(state.name) == "dashboard-running" && window->tray()) {
            QMenu* menu = window->tray()->contextMenu();
            menu->popup(window->mapToGlobal(QPoint(window->width() - 220, 40)));
            camera.wait_until([&] { return menu->isVisible(); }, 60000, "the tray menu");
            camera.shoot("dashboard-tray-menu", menu);
            menu->hide();
            // The balloon a closed window leaves behind: Qt's own window, which
            // keeps Qt's look inside our stylesheet.
            window->tray()->showMessage(text("main.tray_running_title"), text("main.tray_running_text"),
                                        QSystemTrayIcon::Information, 60000);
            QWidget* balloon = nullptr;
            camera.wait_until(
                [&] {
                    for (QWidget* top : QApplication::topLevelWidgets())
                        if (top->isVisible() && QString(top->metaObject()->className()) == "QBalloonTip") balloon = top;
                    return balloon != nullptr;
                },
                60000, "the tray balloon");
            if (balloon) {
                camera.shoot("dashboard-tray-balloon", balloon);
                balloon->hide();
            }
        }
        if (window->shown_look()) tray_looks.emplace_back(window->shown_look()->tray);
        window->hide();
    }
    tray_sheet(camera, tray_looks);
}

}  // namespace ovrin::screenshots
