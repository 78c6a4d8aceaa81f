#include "ui/desktop.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLocalServer>
#include <QLocale>
#include <cstdlib>

#include "base/log.h"
#include "shell/i18n.h"
#include "shell/mac_launcher.h"
#include "shell/platform_utils.h"
#include "ui/app_controller.h"
#include "ui/dock_follower.h"
#include "ui/single_instance.h"
#include "ui/styles.h"
#include "ui/workers.h"

namespace ovrin::ui {

namespace fs = std::filesystem;

// Longer than the account client's default time limit, so a backend call in
// flight at quitting time comes back before the process ends.
constexpr int WORKERS_GRACE_MS = 20000;

QStringList load_fonts(const fs::path& fonts_dir) {
    QStringList families;
    std::error_code ec;
    if (fs::is_directory(fonts_dir, ec)) {
        for (const auto& entry : fs::directory_iterator(fonts_dir, ec)) {
            if (entry.path().extension() != ".ttf") continue;
            int id = QFontDatabase::addApplicationFont(QString::fromStdString(entry.path().string()));
            for (const QString& family : QFontDatabase::applicationFontFamilies(id))
                if (!families.contains(family)) families << family;
        }
    }
    // Not looked up in families(): when the system has an Open Sans of its own,
    // Qt lists the two as "Open Sans [GOOG]" and "Open Sans [1ASC]".
    bool open_sans = QFontDatabase::hasFamily("Open Sans");
    QApplication::setFont(QFont(open_sans ? "Open Sans" : "Segoe UI", 10));
    return families;
}

QStringList apply_look(const fs::path& assets_dir) {
    QStringList families = load_fonts(assets_dir / "fonts");
    qApp->setStyleSheet(styles::STYLESHEET);
    return families;
}

int run_desktop(int& argc, char** argv, const std::function<void(const shell::Config&)>& setup_logging) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Ovrin Server");
    QApplication::setOrganizationName("Ovrin");
    // The window flow decides when closing a window ends the program (the tray keeps it alive).
    QApplication::setQuitOnLastWindowClosed(false);

    fs::path assets = shell::assets_dir();
    apply_look(assets);
    std::error_code ec;
    if (fs::is_regular_file(assets / "logo.ico", ec))
        QApplication::setWindowIcon(QIcon(QString::fromStdString((assets / "logo.ico").string())));

    shell::Config config;
    setup_logging(config);
    std::string lang = shell::i18n::init(config.data_dir(), QLocale::system().name().toStdString());
    // Boot-time services installed by earlier versions start through the macOS
    // launch script from now on (nothing happens outside the packaged app).
    if (shell::platform_utils::is_admin())
        shell::mac_launcher::migrate({config.data_dir(), config.backend_base_url(), config.refresh_endpoint(),
                                      config.unregister_endpoint()});
    base::logger("main")->info("Ovrin Server en {}, admin={}, idioma={}", shell::platform_utils::platform_name(),
                               shell::platform_utils::is_admin() ? "True" : "False", lang);

    AppController controller(config);
    controller.instance_server = single_instance::listen([&controller] { controller.bring_to_front(); });
    // Owned by the application; absent outside a macOS desktop.
    follow_windows(app, [&controller] { controller.bring_to_front(); });
    controller.start();

    // Closing the last visible window quits only when nothing else keeps the
    // program alive (a main window in the tray, a session being resumed).
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &controller, [&controller] {
        if (controller.may_quit()) QCoreApplication::quit();
    });
    int status = QApplication::exec();
    if (!finish_workers()) {
        // A network check or a reading still waits on its time limits: the
        // process ends here, without destroying what they still use. The
        // socket of the single instance goes first, so the next start finds none.
        if (controller.instance_server) controller.instance_server->close();
        base::flush_logs();
        std::_Exit(status);
    }
    return status;
}

bool finish_workers() {
    // A sign-in, resume or sign-out still on its way is not cut off half-way.
    workers::wait_all(WORKERS_GRACE_MS);
    return !workers::any_running();
}

}  // namespace ovrin::ui
