// The uninstall mode (--desinstalar), run by the Windows uninstaller and the
// Linux package's removal script: the main window's sign-out sequence without a
// window (server stopped, start at boot off, router mapping released, machine
// unlinked at the service with the saved session, credentials, relay files,
// clients and session deleted), then the whole data folder. Each step runs on
// its own: one that fails is logged and the next one runs, and the uninstall
// as a whole never fails. No Qt object is created here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/auth/session_store.h"
#include "shell/config.h"
#include "tandrel/settings/data_folder.h"
#include "shell/wireguard/base.h"

namespace ovrin::shell::desinstalar {

using Lines = std::vector<std::string>;

// Whether a folder may be deleted whole (the data folder's path comes from
// config.ini, which anybody with rights can edit).
using tandrel::carpeta_segura;

// The agent controller's share of leaving the machine.
class AgentPart {
public:
    virtual ~AgentPart() = default;
    virtual std::string device_id() = 0;
    virtual Lines release_router_ports() = 0;  // this machine's mappings only
    virtual void forget_credentials() = 0;     // relay tunnel down; agent.yaml and the relay files gone
    virtual int forget_clients() = 0;
};

// What the uninstall is made of; each empty member means the real one.
struct Parts {
    std::function<std::unique_ptr<AgentPart>(const Config&)> agent;
    std::function<std::unique_ptr<wireguard::BaseManager>(const Config&)> manager;
    auth::CredentialStore* store = nullptr;  // the saved session's; the system's when null
};

// Exit code, always 0.
int desinstalar(const Config& config, const Parts& parts = {});

// Runs one step: logs its lines as "<name>: <line>", then "hecho: <name>"; an
// error is logged as the warning "<name>: <error>" instead.
void _paso(const std::string& name, const std::function<Lines()>& action);

}  // namespace ovrin::shell::desinstalar
