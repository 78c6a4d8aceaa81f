#include "agent_service.h"

#include <yaml-cpp/yaml.h>

#include "base/log.h"

namespace ovrin::shell::agent_service {

namespace {

base::Logger log() { return base::logger("agent_service"); }

// Credentials count only when the file names both the device token and the account.
bool has_credentials(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    YAML::Node doc = YAML::LoadFile(file.string());
    if (!doc || doc.IsNull()) return false;
    if (!doc.IsMap()) throw std::runtime_error(file.string() + ": not a map");
    auto filled = [&](const char* key) { return doc[key] && doc[key].IsScalar() && !doc[key].Scalar().empty(); };
    return filled("device_token") && filled("email");
}

}  // namespace

int run(const Config& config) {
    fs::path data_dir = config.data_dir();
    if (!has_credentials(data_dir / AGENT_FILE)) {
        log()->error("No hay credenciales guardadas: abre la app e inicia sesion una vez.");
        return 2;
    }
    // The serving loop (run lock, UPnP, backend channels, relay) is not part of
    // this build yet: with credentials there is still nothing this mode can do.
    log()->warn("el agente sin interfaz no puede servir todavia en esta version; se detiene.");
    log()->info("Agente detenido.");
    return 0;
}

}  // namespace ovrin::shell::agent_service
