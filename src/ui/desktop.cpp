#include "ui/desktop.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QLocalServer>
#include <QLocale>

#include "base/log.h"
#include "i18n.h"
#include "mac_launcher.h"
#include "platform_utils.h"
#include "ui/app_controller.h"
#include "ui/single_instance.h"
#include "ui/styles.h"
#include "ui/workers.h"

namespace ovrin::ui {

namespace fs = std::filesystem;

// Longer than the account client's default time limit, so a backend call in
// flight at quitting time comes back before the process ends.
constexpr int WORKERS_GRACE_MS = 20000;

void load_fonts(const fs::path& fonts_dir) {
    std::error_code ec;
    if (fs::is_directory(fonts_dir, ec)) {
        for (const auto& entry : fs::directory_iterator(fonts_dir, ec))
            if (entry.path().extension() == ".ttf")
                QFontDatabase::addApplicationFont(QString::fromStdString(entry.path().string()));
    }
    bool open_sans = QFontDatabase::families().contains("Open Sans");
    QApplication::setFont(QFont(open_sans ? "Open Sans" : "Segoe UI", 10));
}

int run_desktop(int& argc, char** argv, const std::function<void(const shell::Config&)>& setup_logging) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Ovrin Server");
    QApplication::setOrganizationName("Ovrin");
    // The window flow decides when closing a window ends the program (the tray keeps it alive).
    QApplication::setQuitOnLastWindowClosed(false);

    fs::path assets = shell::assets_dir();
    load_fonts(assets / "fonts");
    app.setStyleSheet(styles::STYLESHEET);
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
    controller.start();

    // Closing the last visible window quits only when nothing else keeps the
    // program alive (a main window in the tray, a session being resumed).
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &controller, [&controller] {
        if (controller.may_quit()) QCoreApplication::quit();
    });
    int status = QApplication::exec();
    // A sign-in or resume still on its way is not cut off half-way.
    workers::wait_all(WORKERS_GRACE_MS);
    return status;
}

}  // namespace ovrin::ui
