// Entry point of the desktop program. One executable, three run modes:
// the desktop application (default), the background agent (--agent) and the
// uninstall mode (--desinstalar). Options are recognised by exact match
// anywhere on the command line and passed on unchanged.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "shell/agent_service.h"
#include "base/log.h"
#include "base/text.h"
#include "base/platform.h"
#include "shell/config.h"
#include "integration/desinstalar.h"
#include "shell/platform_utils.h"
#include "ui/desktop.h"
#include "ui/single_instance.h"

namespace {

using namespace ovrin;
namespace pu = shell::platform_utils;

bool has_option(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc; ++i)
        if (option == argv[i]) return true;
    return false;
}

void setup_logging(const shell::Config& config) {
    // The data directory holds secrets: when we are the ones creating it, it is
    // made administrators-only from the start.
    std::filesystem::path dir = config.data_dir();
    std::error_code ec;
    bool existed = std::filesystem::exists(dir, ec);
    // Without a usable data directory the log goes to standard error alone.
    base::set_log_file(dir);
    if (!existed && std::filesystem::is_directory(dir, ec)) pu::restrict_dir_to_admins(dir);
}

// Returns true when this process must end because an elevated copy took over.
bool ensure_admin() {
    if (pu::is_admin()) return false;
    if (pu::relaunch_elevated()) return true;
    base::logger("main")->warn("Sin privilegios y sin poder elevar: {}", pu::elevation_hint());
    return false;
}

// Linux and the BSDs show windows only through an X or Wayland display (or
// a platform named in QT_QPA_PLATFORM, such as offscreen); without one Qt
// aborts with a message about reinstalling, so this is checked before any Qt
// object exists.
bool display_missing() {
    if (base::is_windows() || base::is_mac()) return false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return false;
    }
    return true;
}

int run_headless() {
    shell::Config config;
    setup_logging(config);
    base::logger("main")->info("Agente de Ovrin Server en {} (sin interfaz)", pu::platform_name());
    return shell::agent_service::run(config);
}

int run_desinstalar() {
    shell::Config config;
    setup_logging(config);
    base::logger("main")->info("Desinstalando Ovrin Server en {}", pu::platform_name());
    return shell::desinstalar::desinstalar(config);
}

int run(int argc, char** argv) {
    pu::set_arguments(argc, argv);
    if (has_option(argc, argv, "--desinstalar")) return run_desinstalar();
    bool agent = has_option(argc, argv, "--agent");
    // Before any elevation, so a second click on the icon never asks for the password again.
    if (!agent && ui::single_instance::notify_running()) return 0;
    if (!agent && display_missing()) {
        std::cerr << "ovrin-server: there is no display to open its windows on; run it with --agent, or use the "
                     "headless tools (ovrin, ovrin-setup)."
                  << std::endl;
        return 1;
    }
    if (!has_option(argc, argv, "--no-admin") && ensure_admin()) return 0;
    if (agent) return run_headless();
    return ui::run_desktop(argc, argv, [](const shell::Config& config) { setup_logging(config); });
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << base::log_safe(e.what()) << std::endl;
        return 1;
    }
}
