// What one dashboard refresh costs the window thread with 250 clients: the
// real main window, shown on a private Xvfb display with a tray host, with the
// program's fonts and stylesheet, paints a reading and then handles every
// event that painting it caused (layout, repaint), as the window does each
// time a reading arrives from its worker. Three cases: the first reading that
// fills the table, a reading in which every row changed (state and last seen
// of all 250 clients), and a steady reading equal to the last one. Also the
// reading itself, as the worker takes it through the agent controller, with
// the peers in memory (the system tools it runs besides are not counted).
//
//   bench_dashboard [RUNS]   (default 50)
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "shell/auth/client.h"
#include "shell/i18n.h"
#include "integration/agent.h"
#include "lib/desktop_world.h"
#include "many_peers.h"
#include "lib/testutil.h"
#include "ui/assets.h"
#include "ui/dashboard_reader.h"
#include "ui/desktop.h"
#include "ui/main_window.h"
#include "shell/wireguard/base.h"

namespace {

namespace fs = std::filesystem;
using namespace ovrin;
using integration::ClientRow;
using integration::ojson;
using ui::DashboardReading;

constexpr int CLIENTS = bench::ManyPeers::COUNT;
constexpr double GOAL_MS = 20;

// A machine where WireGuard is installed and up; nothing is run.
class Manager : public wireguard::BaseManager {
public:
    using BaseManager::BaseManager;
    std::string platform_name() const override { return "Linux"; }
    bool is_installed() override { return true; }
    bool is_running() override { return true; }
};

using bench::ManyPeers;

DashboardReading reading(int generation) {
    DashboardReading r;
    r.installed = r.running = r.config_exists = true;
    auto& st = r.status;
    st.running = st.status_connected = st.commands_connected = true;
    st.link = {{"interface", "enp3s0"}, {"label", "enp3s0"}, {"kind", "ethernet"}, {"speed_mbps", 1000}};
    st.public_ip = "203.0.113.7";
    st.local_ip = "192.168.1.20";
    st.upnp_diagnose = "public_ip_on_router";
    st.upnp = tandrel::upnp::ApplyResult{true, {"VPN UDP/51820"}, {}, {}};
    st.plan_known = true;
    for (int i = 0; i < CLIENTS; ++i) {
        bool on = (i + generation) % 3 == 0;
        r.clients.push_back({"client" + std::to_string(i), on,
                             "2026-12-21 10:" + std::to_string(10 + generation % 50) + ":" + std::to_string(10 + i % 50),
                             "10.8." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250)});
        if (on) st.connected_users.push_back({{"Name", r.clients.back().name}, {"connected", true}});
    }
    return r;
}

// Paints `r` and handles what painting it caused; milliseconds of the window thread.
double refresh(ui::MainWindow& w, const DashboardReading& r) {
    QElapsedTimer t;
    t.start();
    w.paint_status(r);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

struct Figures {
    double median, slowest;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    testing::DesktopWorld world;
    QApplication app(argc, argv);
    fs::path assets = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "assets";
    ui::assets::set_dir(assets);
    shell::i18n::set_texts_dir(assets / "i18n");
    shell::i18n::set_language("es", false);
    ui::apply_look(assets);

    testing::TempDir dir;
    std::ofstream(dir / "config.ini") << "[agent]\ndata_dir = " << (dir / "data").string() << "\n";
    fs::create_directories(dir / "data");
    shell::Config config(dir / "config.ini");
    auto client = std::make_shared<auth::AuthClient>(auth::ApiConfig::from(config));
    client->merge_user({{"email", "ana.garcia@example.com"}});

    // This account's credentials without a client list: every local client shows.
    std::ofstream(dir / "data" / "agent.yaml") << "device_token: t\nemail: ana.garcia@example.com\n";
    integration::AgentSeams seams;
    seams.backend = std::make_shared<ManyPeers>();
    auto agent = std::make_shared<integration::AgentController>(config, client, seams);
    auto manager = std::make_shared<Manager>(config);

    // The worker's reading, on this thread: the agent's status and 250 client rows.
    std::vector<double> read_ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        DashboardReading r = ui::read_dashboard(*manager, *agent);
        read_ms.push_back(t.nsecsElapsed() / 1e6);
        if (r.clients.size() != CLIENTS) {
            std::fprintf(stderr, "the reading has %zu clients\n", r.clients.size());
            return 1;
        }
    }

    // The window's own refreshes read whatever was painted last, so they change nothing.
    std::mutex mu;
    DashboardReading last;
    ui::MainWindowParts parts;
    parts.wg = manager;
    parts.agent = agent;
    parts.run_opening = false;
    parts.read = [&] {
        std::lock_guard lock(mu);
        return last;
    };
    ui::MainWindow window(config, client, parts);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 60000)) {
        std::fprintf(stderr, "the window was never shown on %s\n", world.display().c_str());
        return 1;
    }
    QTest::qWait(500);

    std::vector<double> fill_ms, changed_ms, steady_ms;
    for (int i = 0; i < runs; ++i) {
        DashboardReading empty = reading(0);
        empty.clients.clear();
        refresh(window, empty);
        fill_ms.push_back(refresh(window, reading(i)));
        DashboardReading next = reading(i + 1);
        changed_ms.push_back(refresh(window, next));
        {
            std::lock_guard lock(mu);
            last = next;
        }
        steady_ms.push_back(refresh(window, next));
    }

    auto fill = figures(fill_ms), changed = figures(changed_ms), steady = figures(steady_ms), read = figures(read_ms);
    std::printf("dashboard refresh with %d clients, window thread, over %d runs (goal %.0f ms):\n", CLIENTS, runs,
                GOAL_MS);
    std::printf("  first reading, table filled:  median %.2f ms, slowest %.2f ms\n", fill.median, fill.slowest);
    std::printf("  every row changed:            median %.2f ms, slowest %.2f ms\n", changed.median, changed.slowest);
    std::printf("  nothing changed:              median %.2f ms, slowest %.2f ms\n", steady.median, steady.slowest);
    std::printf("the reading on its worker (agent status and %d client rows, peers in memory): median %.2f ms, "
                "slowest %.2f ms\n",
                CLIENTS, read.median, read.slowest);
    bool ok = std::max({fill.median, changed.median, steady.median}) <= GOAL_MS;
    return ok ? 0 : 2;
}
