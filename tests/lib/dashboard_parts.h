// A main window for tests of the dashboard: the real window, a real agent
// controller that is never started, a server manager that only counts its
// starts and stops, and refreshes that read whatever the test last set, on the
// refresh's own worker. Header only, for the Qt test programs.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "shell/auth/client.h"
#include "integration/agent.h"
#include "lib/testutil.h"
#include "ui/main_window.h"
#include "shell/wireguard/base.h"

namespace ovrin::testing {

// A Linux-looking manager that runs nothing.
class CountingManager : public wireguard::BaseManager {
public:
    using BaseManager::BaseManager;
    std::string platform_name() const override { return "Linux"; }
    std::string install_hint() const override { return wireguard::text("wg.install_hint_linux"); }
    bool is_installed() override { return true; }
    bool is_running() override { return false; }
    std::atomic<int> starts{0}, stops{0};

protected:
    void _start_tunnel() override { ++starts; }
    void _stop_tunnel() override { ++stops; }
    bool has_admin_rights() const override { return true; }
};

class DashboardParts {
public:
    inline static const std::string EMAIL = "Ana.Garcia@example.com";
    inline static const std::string PLANS_BASE = "https://ovrin.test:9443";

    DashboardParts() {
        std::ofstream(dir / "config.ini") << "[agent]\ndata_dir = " << (dir / "data").string() << "\n"
                                          << "[backend]\nbase_url = " << PLANS_BASE << "/\n";
        std::filesystem::create_directories(dir / "data");
        config = std::make_unique<shell::Config>(dir / "config.ini");
        client = std::make_shared<auth::AuthClient>(auth::ApiConfig::from(*config));
        client->merge_user({{"email", EMAIL}, {"username", "ana"}});
        wg = std::make_shared<CountingManager>(*config);
        agent = std::make_shared<integration::AgentController>(*config);
    }

    // What the next refreshes read.
    void set(const ui::DashboardReading& reading) {
        std::lock_guard lock(mu_);
        reading_ = reading;
    }

    ui::MainWindowParts parts() {
        ui::MainWindowParts p;
        p.wg = wg;
        p.agent = agent;
        p.run_opening = false;
        p.has_rights = [] { return true; };
        p.read = [this] {
            if (QThread::currentThread() == qApp->thread()) ++reads_on_window_thread;
            ++reads;
            std::lock_guard lock(mu_);
            return reading_;
        };
        return p;
    }

    // A new window, once its first reading is painted.
    template <class Window = ui::MainWindow>
    std::unique_ptr<Window> window() {
        auto w = std::make_unique<Window>(*config, client, parts());
        QSignalSpy painted(w.get(), &ui::MainWindow::status_painted);
        if (painted.isEmpty()) painted.wait(60000);
        return w;
    }

    // Hands `reading` to `w` through a real refresh and waits until a reading
    // taken after this call is painted.
    bool paint(ui::MainWindow& w, const ui::DashboardReading& reading) {
        set(reading);
        const int before = reads;
        bool done = false;
        QObject guard;
        QObject::connect(&w, &ui::MainWindow::status_painted, &guard, [&] { done = done || reads > before; });
        w.refresh_status();
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done;
    }

    TempDir dir;
    std::unique_ptr<shell::Config> config;
    std::shared_ptr<auth::AuthClient> client;
    std::shared_ptr<CountingManager> wg;
    std::shared_ptr<integration::AgentController> agent;
    std::atomic<int> reads{0};
    std::atomic<int> reads_on_window_thread{0};

private:
    std::mutex mu_;
    ui::DashboardReading reading_;
};

}  // namespace ovrin::testing
