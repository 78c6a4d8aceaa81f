/*
 * Lists the systemd units that make up the server and switches them off in one systemctl call, and
 * tells whether systemd runs the machine.
 */
#include "tandrel/system/server_units.h"

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "tandrel/system/servidor_linux.h"

namespace ovrin::tandrel::server_units {

namespace fs = std::filesystem;

std::vector<std::string> _unidades(const config::Settings& settings) {
    std::vector<std::string> units;
    auto tunnel = servidor_linux::unidad_tunel(settings);
    std::error_code ec;
    // Without its .conf the tunnel's unit has nothing to bring up, so it is left out.
    if (tunnel && fs::exists(settings.server_conf(), ec)) units.push_back(*tunnel);
    units.insert(units.end(), UNITS.begin(), UNITS.end());
    return units;
}

// Both tests are needed: systemctl can be installed where systemd is not the running init, as in
// many containers.
bool systemd_in_charge(const config::Settings& settings) {
    config::ojson root = settings.get({"system", "root"}, "/");
    fs::path r = root.is_string() ? fs::path(root.get<std::string>()) : fs::path("/");
    std::error_code ec;
    return !base::which("systemctl").empty() && fs::is_directory(r / "run" / "systemd" / "system", ec);
}

void units_off(const config::Settings& settings) {
    // --now stops the units as well as disabling them at boot.
    std::vector<std::string> argv = {"systemctl", "disable", "--now"};
    for (const auto& u : _unidades(settings)) argv.push_back(u);
    try {
        base::run(argv, std::chrono::seconds(120));
    } catch (const base::ProcessError&) {
    }
}

}  // namespace ovrin::tandrel::server_units
