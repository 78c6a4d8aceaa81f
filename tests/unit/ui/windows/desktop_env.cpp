/*
 * Builds the surroundings that the window tests run in and the helpers they share. A global gtest
 * environment first redirects the environment variables and host folders and brings up the
 * display, then creates the application on it, loads the shipped assets from the source tree and
 * waits for a tray. The helpers talk to one backend object, created on first use, so account state
 * carries over from test to test until reset_backend() is called.
 */
#include "desktop_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <memory>

#include "shell/host_paths.h"
#include "shell/i18n.h"
#include "lib/desktop_world.h"
#include "ui/assets.h"
#include "ui/desktop.h"
#include "ui/styles.h"

namespace ovrin::ui::testing {

namespace fs = std::filesystem;
using ovrin::testing::DevBackend;
using ovrin::testing::DesktopWorld;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;
using ovrin::testing::ojson;

namespace {

class DesktopEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // No Secret Service: a saved session lives in session.json, where the tests look.
        no_bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovrin-test-bus");
        // Qt expects the runtime folder to be open to its owner alone.
        std::filesystem::permissions(runtime_.path(), fs::perms::owner_all);
        runtime_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().c_str());
        // The system's own folders (/etc/wireguard, /etc/systemd/system,
        // /etc/sysctl.d) under a temp root: a window that reached this
        // machine's server manager by mistake changes nothing of the host's.
        host_ = std::make_unique<shell::ScopedHostPaths>(host_root_.path());
        // The display has to be up first, as QApplication connects to it in its constructor.
        world_ = std::make_unique<DesktopWorld>();
        // QApplication keeps references to argc and argv, so they must outlive this function.
        static int argc = 1;
        static char name[] = "unit_ui";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Otherwise closing a test's last window would ask the application to quit in the middle
        // of the run.
        QApplication::setQuitOnLastWindowClosed(false);
        fs::path assets = fs::path(OVRIN_SOURCE_DIR) / "assets";
        shell::i18n::set_texts_dir(assets / "i18n");
        ui::assets::set_dir(assets);
        load_fonts(assets / "fonts");
        app_->setStyleSheet(styles::STYLESHEET);
        ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60000))
            << "the tray host never took the tray on " << world_->display();
    }
    void TearDown() override {
        // Reverse order of SetUp: the application goes while its display still exists.
        app_.reset();
        world_.reset();
        host_.reset();
        runtime_env_.reset();
        no_bus_.reset();
    }

private:
    std::unique_ptr<ScopedEnv> no_bus_;
    TempDir runtime_;
    std::unique_ptr<ScopedEnv> runtime_env_;
    TempDir host_root_;
    std::unique_ptr<shell::ScopedHostPaths> host_;
    std::unique_ptr<DesktopWorld> world_;
    std::unique_ptr<QApplication> app_;
};

// Registered before main() runs. gtest owns the object and deletes it; the variable exists only to
// make the call happen.
const auto* env = ::testing::AddGlobalTestEnvironment(new DesktopEnv);

}  // namespace

bool wait_until(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

const DevBackend& backend() {
    static DevBackend be(true);
    return be;
}

void reset_backend() {
    const DevBackend& be = backend();
    be.control("POST", "/control/reset", ojson::object());
    be.control("POST", "/control/account",
               {{"email", EMAIL}, {"password", PASSWORD}, {"ovrin_email_pending", false}, {"services", {"Ovrin"}}});
}

shell::Config make_config(const TempDir& dir, const std::string& extra) {
    const DevBackend& be = backend();
    // The extra text follows the [agent] section, so another setting needs its own header, as in
    // "[session]\nremember = false\n".
    fs::path ini = dir.write("config.ini", "[backend]\nbase_url = " + be.info()["url"].get<std::string>() +
                                               "\nca_file = " + be.ca() + "\ntimeout = 10\n[agent]\ndata_dir = " +
                                               (dir / "data").string() + "\n" + extra);
    return shell::Config(ini);
}

}  // namespace ovrin::ui::testing
