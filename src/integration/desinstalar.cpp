#include "desinstalar.h"

#include "shell/auth/client.h"
#include "shell/autostart.h"
#include "base/log.h"
#include "base/platform.h"
#include "shell/host_paths.h"
#include "integration/agent.h"
#include "shell/wireguard/linux.h"
#include "shell/wireguard/manager.h"

namespace ovrin::shell::desinstalar {

namespace fs = std::filesystem;

namespace {

base::Logger log() { return base::logger("desinstalar"); }

// Built once; a part that could not be built fails each step that needs it.
template <class T>
class Lazy {
public:
    explicit Lazy(std::function<std::unique_ptr<T>()> make) {
        try {
            value_ = make();
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    T& operator*() const {
        if (!value_) throw std::runtime_error(error_);
        return *value_;
    }
    T* operator->() const { return &**this; }

private:
    std::unique_ptr<T> value_;
    std::string error_;
};

// The agent controller, built without an account client.
class ControllerPart : public AgentPart {
public:
    explicit ControllerPart(const Config& config) : controller_(config) {}
    std::string device_id() override { return controller_.device_id(); }
    Lines release_router_ports() override { return controller_.release_router_ports(); }
    void forget_credentials() override { controller_.forget_credentials(); }
    int forget_clients() override { return controller_.forget_clients(); }

private:
    integration::AgentController controller_;
};

std::unique_ptr<AgentPart> real_agent(const Config& config) { return std::make_unique<ControllerPart>(config); }

Lines unlink_at_service(const Config& config, const Lazy<AgentPart>& agent, auth::CredentialStore& store) {
    auto session = auth::session_store::load(config.data_dir(), store);
    if (!session) return {"no hay sesion guardada: el equipo sigue constando en Ovrin"};
    auth::AuthClient account(config);
    account.restore(session->value("email", ""), session->value("refresh", ""));
    account.unregister_device(agent->device_id());
    try {
        account.logout();
    } catch (const std::exception&) {
    }
    return {"equipo desvinculado de Ovrin"};
}

// The link the Linux server manager made for wg-quick@; a regular file there
// was not made by this program and stays.
void remove_etc_link(const Config& config) {
    std::string iface = config.interface_name();
    // the name becomes a file name: "../x" must not reach out of /etc/wireguard
    if (!wireguard::valid_interface_name(iface))
        throw std::invalid_argument("not a WireGuard interface name: " + iface);
    fs::path link = host_path(fs::path(wireguard::WG_ETC) / (iface + ".conf"));
    if (fs::is_symlink(link)) fs::remove(link);
}

}  // namespace

void _paso(const std::string& name, const std::function<Lines()>& action) {
    try {
        for (const auto& line : action()) log()->info("{}: {}", name, line);
        log()->info("hecho: {}", name);
    } catch (const std::exception& e) {
        log()->warn("{}: {}", name, e.what());
    }
}

int desinstalar(const Config& config, const Parts& parts) {
    auto make_agent = parts.agent ? parts.agent : real_agent;
    auto make_manager = parts.manager ? parts.manager : wireguard::WireGuardManager;
    Lazy<AgentPart> agent([&] { return make_agent(config); });
    Lazy<wireguard::BaseManager> manager([&] { return make_manager(config); });
    auth::CredentialStore& store = parts.store ? *parts.store : auth::system_credential_store();
    fs::path data = config.data_dir();

    _paso("parar el servidor", [&] {
        if (manager->is_running()) manager->stop_server();
        return Lines{};
    });
    _paso("quitar el arranque con el sistema", [] {
        autostart::disable();
        return Lines{};
    });
    _paso("soltar el puerto del router", [&] { return agent->release_router_ports(); });
    _paso("desvincular en Ovrin", [&] { return unlink_at_service(config, agent, store); });
    _paso("bajar el tunel al relay y borrar credenciales", [&] {
        agent->forget_credentials();
        return Lines{};
    });
    _paso("borrar los clientes", [&] {
        agent->forget_clients();
        return Lines{};
    });
    _paso("borrar la sesion guardada", [&] {
        auth::session_store::clear(data, store);
        return Lines{};
    });
    if (base::is_linux()) _paso("quitar el enlace de /etc/wireguard", [&] {
            remove_etc_link(config);
            return Lines{};
        });
    // The log file lives in the data folder.
    base::close_log_file();
    tandrel::delete_data_folder(data);
    return 0;
}

}  // namespace ovrin::shell::desinstalar
