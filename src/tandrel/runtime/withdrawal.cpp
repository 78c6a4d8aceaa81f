#include "tandrel/runtime/withdrawal.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "tandrel/relay/relay.h"
#include "tandrel/system/server_units.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::withdrawal {

namespace fs = std::filesystem;

std::vector<std::string> _soltar_puertos_router(const config::Settings& settings) {
    fs::path ports = settings.upnp_conf();
    std::error_code ec;
    if (!fs::exists(ports, ec)) return {};
    std::vector<std::string> lines;
    try {
        upnp::ReleaseResult r = upnp::release_ports(settings, ports);
        // release_ports reports its failures instead of throwing them
        if (!r.errors.empty())
            lines.push_back("WARNING: could not release the router port: " + base::join(r.errors, "; "));
        if (!r.released.empty()) lines.push_back("Router port released (" + base::join(r.released, ", ") + ").");
    } catch (const std::exception& e) {
        lines.push_back(std::string("WARNING: could not release the router port: ") + e.what());
    }
    return lines;
}

int _limpiar_local(const config::Settings& settings, Backend backend) {
    if (!backend) {
        try {
            backend = wireguard::get_backend(settings);
        } catch (const std::exception& e) {
            base::logger("tandrel.cli")->warn("peer backend: {}", e.what());
        }
    }
    try {
        relay::RelayTunnel(settings, backend).disable();
    } catch (const std::exception&) {
    }
    int removed = 0;
    if (backend) {
        std::vector<std::string> names;
        try {
            names = backend->list_clients();
        } catch (const std::exception&) {
        }
        for (const auto& name : names) {
            try {
                if (backend->remove_client(name)) ++removed;
            } catch (const std::exception&) {
            }
        }
    }
    for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "estado.json"}) {
        std::error_code ec;
        fs::remove(settings.data_dir() / f, ec);
    }
    return removed;
}

void retirar_equipo(const config::Settings& settings, Backend backend, bool end_process) {
    auto log = base::logger("tandrel.cli");
    for (const auto& line : _soltar_puertos_router(settings)) log->warn("{}", line);
    int n = _limpiar_local(settings, backend);
    log->warn("Machine retired: credentials and {} client(s) deleted. To use it again: sudo ovrin setup -e {}", n,
              EXAMPLE_EMAIL);
    // Turning the units off also stops this process, and keeps systemd from
    // starting it at every boot only to be refused again.
    if (server_units::systemd_in_charge(settings)) server_units::units_off(settings);
    if (end_process) std::_Exit(0);
}

}  // namespace ovrin::tandrel::withdrawal
