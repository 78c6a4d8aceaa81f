// The controller's files and leaving: the port file, agent.yaml, the router
// mappings, the relay identity and the clients.
#include <cstring>

#include "base/json_fields.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "integration/agent.h"
#include "integration/agent_internal.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/wireguard/client_conf.h"

namespace ovrin::integration {

namespace credentials = tandrel::credentials;
using shell::i18n::t;

namespace {

// A port list worth writing: a text or a list or map with something in it.
bool has_port_list(const ojson& upnp_config) {
    // Text is tested only for being empty, so the string "[]" passes while an empty array, an
    // empty map, null or a number is refused.
    if (upnp_config.is_string()) return !upnp_config.get<std::string>().empty();
    return (upnp_config.is_array() || upnp_config.is_object()) && !upnp_config.empty();
}

// The presence check must come before the read: operator[] on a const json object is undefined for
// a key that isn't there. An absent key and an explicit null look the same to the caller.
ojson member_or_null(const ojson& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) return nullptr;
    return record[key];
}

}  // namespace

// The list is checked before the path is touched, so a refused list leaves an existing port file
// as it was. Errors of the write itself pass to the caller.
fs::path AgentController::write_upnp_yaml(const ojson& upnp_config) {
    if (!has_port_list(upnp_config)) throw AgentError(t("agent.no_upnp_config"));
    fs::path path = settings_.upnp_conf();
    credentials::save_port_file(path, upnp_config);
    return path;
}

// The client names are read under the same lock that covers the write, so forget_credentials
// cannot empty them and delete the file in between.
std::optional<fs::path> AgentController::save_credentials(const ojson& provisioning) {
    std::lock_guard files(credentials_mu_);
    return write_credentials(provisioning, account_clients());
}

// Takes no lock itself: the caller must already hold credentials_mu_, which is not recursive. All
// checks run before the write, so a refused record leaves the previous agent.yaml in place.
std::optional<fs::path> AgentController::write_credentials(const ojson& provisioning,
                                                           const std::optional<std::set<std::string>>& names) {
    if (base::member_text(provisioning, "device_token").empty() || base::member_text(provisioning, "email").empty())
        return std::nullopt;
    ojson creds = ojson::object();
    creds["device_token"] = provisioning["device_token"];
    creds["email"] = provisioning["email"];
    // An absent or null ws_token is accepted and saved as null; a value of another type, such as
    // 42, refuses the whole save.
    if (const ojson ws = member_or_null(provisioning, "ws_token"); !ws.is_null() && !ws.is_string()) {
        agent_log()->warn("no se guardan las credenciales: el ws_token de la cuenta no es un texto");
        return std::nullopt;
    }
    creds["ws_token"] = member_or_null(provisioning, "ws_token");
    creds["vpn_name"] = credentials::text_or_null(provisioning, "vpn_name");
    try {
        creds["vpn_port"] = credentials::vpn_port_of(provisioning);
    } catch (const std::invalid_argument& e) {
        agent_log()->warn("no se guardan las credenciales: {}", e.what());
        return std::nullopt;
    }
    // No set and an empty set must stay distinct in the file: no set becomes null (every local
    // client shows), an empty one becomes []. Names come out in the set's sorted order, so b and a
    // are written as [a, b].
    creds["clients"] = names ? ojson(std::vector<std::string>(names->begin(), names->end())) : ojson(nullptr);
    fs::path path = credentials::agent_file(settings_);
    try {
        credentials::write_agent_yaml(path, creds, tandrel::yaml::NonAscii::Keep);
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudieron guardar las credenciales en {}: {}", path.string(), e.what());
        return std::nullopt;
    }
    return path;
}

void AgentController::forget_credentials() {
    // Brought down, not only its file deleted: on Windows the tunnel is a
    // service with its own copy of the configuration.
    tandrel::relay::RelayTunnel tunnel(settings_, backend_, seams_.tunnel_ops);
    try {
        for (const auto& line : tunnel.disable()) agent_log()->info("[relay] {}", line);
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudo bajar el tunel al relay: {}", e.what());
    }
    // Held until the function returns, so no save can slip in between dropping the record and
    // deleting the file. mu_ is released earlier, before the disk work.
    std::lock_guard files(credentials_mu_);
    {
        // The record goes too: the window's next client refresh would otherwise
        // write agent.yaml again from it, and the background agent would serve
        // an account this machine has left.
        std::lock_guard lk(mu_);
        // An empty set, not an absent one, which would mean that every local client shows.
        account_clients_ = std::set<std::string>{};
        provisioning_.reset();
    }
    // The relay tells servers apart by key alone: the next account linked here
    // gets a new tunnel identity.
    for (const fs::path& file :
         {credentials::agent_file(settings_), tunnel.key_path(), tunnel.owner_path(), tunnel.conf_path()}) {
        std::error_code ec;
        // Removing a file that doesn't exist sets no error, so a second call logs nothing here,
        // and one failed deletion doesn't keep the others from being tried.
        fs::remove(file, ec);
        if (ec) agent_log()->warn("no se pudo borrar {}: {}", file.string(), ec.message());
    }
}

// The result holds at most one translated line, naming the released ports; kept ports and errors
// go to the log only. A missing port file or a failed release gives an empty result.
AgentController::Lines AgentController::release_router_ports() {
    fs::path file = settings_.upnp_conf();
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    tandrel::upnp::ReleaseResult result;
    try {
        result = seams_.release_ports(settings_, file);
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudieron soltar los puertos del router: {}", e.what());
        return {};
    }
    for (const auto& kept : result.kept) agent_log()->info("puerto de otro equipo, se deja: {}", kept);
    for (const auto& error : result.errors) agent_log()->warn("al soltar puertos: {}", error);
    if (result.released.empty()) return {};
    return {t("agent.ports_released", {{"ports", base::join(result.released, ", ")}})};
}

// Counts only the removals the backend confirms: of three clients, one that throws and one that
// returns false leave a result of 1. Zero can also mean that the listing failed, in which case the
// remembered clients stay unchanged.
int AgentController::forget_clients() {
    std::vector<std::string> names;
    try {
        names = backend_->list_clients();
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudieron listar los clientes: {}", e.what());
        return 0;
    }
    int removed = 0;
    for (const auto& name : names) {
        try {
            if (backend_->remove_client(name)) ++removed;
        } catch (const std::exception& e) {
            agent_log()->warn("no se pudo borrar el cliente {}: {}", base::repr(name), e.what());
        }
    }
    // Locked only now, so mu_ isn't held during the backend calls. The remembered set is emptied
    // even if some removals failed.
    std::lock_guard lk(mu_);
    account_clients_ = std::set<std::string>{};
    reconciled_ = false;
    return removed;
}

std::string AgentController::client_config(const std::string& name) {
    using Kind = tandrel::wireguard::ClientConfError::Kind;
    try {
        return tandrel::wireguard::read_client_conf(*backend_, name);
    } catch (const tandrel::wireguard::ClientConfError& e) {
        agent_log()->warn("[clientes] configuracion no disponible: {}", e.what());
        // An invalid name and an unknown client give the same message to the person; the log line
        // above keeps the detail. Each listed kind throws its own AgentError, so the bare throw
        // below is reached only by a kind outside these cases and passes the original error on.
        switch (e.kind) {
        case Kind::BadName:
        case Kind::NotAClient:
            throw AgentError(t("agent.client_not_found", {{"name", name}}));
        case Kind::NoFile:
            throw AgentError(t("agent.client_conf_missing", {{"name", name}}));
        case Kind::Unreadable:
            throw AgentError(t("agent.client_conf_unreadable", {{"error", std::strerror(e.error)}}));
        }
        throw;
    } catch (const std::exception& e) {
        agent_log()->warn("[clientes] configuracion no disponible: {}", e.what());
        throw AgentError(t("agent.client_conf_unreadable", {{"error", e.what()}}));
    }
}

}  // namespace ovrin::integration
