// The records the window reads: the status record, the client rows, the device
// record and the cached link record.
#include <map>

#include "base/json_fields.h"
#include "base/text.h"
#include "integration/agent.h"
#include "integration/agent_internal.h"
#include "shell/platform_utils.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/settings/version.h"
#include "tandrel/runtime/agent_runtime.h"
#include "tandrel/websocket/main.h"

namespace ovrin::integration {

namespace tc = tandrel::config;

namespace {

std::optional<std::string> optional_text(const ojson& record, const char* key) {
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return std::nullopt;
    return base::member_text(record, key);
}

// Falls back to an empty array, so the caller can assign the result without checking its type.
ojson list_of(const ojson& record, const char* key) {
    if (record.is_object() && record.contains(key) && record[key].is_array()) return record[key];
    return ojson::array();
}

void put(ojson& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

}  // namespace

// The record's plain members are written even when false or empty; the optional ones go through
// put, so a reader must test for those keys.
ojson AgentStatus::to_json() const {
    ojson j = ojson::object();
    j["running"] = running;
    j["mode"] = mode;
    j["no_nat"] = no_nat;
    j["link"] = link;
    j["relay_online"] = relay_online;
    j["relay_available"] = relay_available;
    j["plan_no_relay"] = plan_no_relay;
    j["plan_known"] = plan_known;
    put(j, "plan_name", plan_name);
    put(j, "relay_name", relay_name);
    put(j, "relay_endpoint", relay_endpoint);
    put(j, "relay_error", relay_error);
    j["status_connected"] = status_connected;
    j["commands_connected"] = commands_connected;
    if (upnp) j["upnp"] = upnp->to_json();
    put(j, "upnp_error", upnp_error);
    put(j, "public_ip", public_ip);
    put(j, "local_ip", local_ip);
    put(j, "upnp_diagnose", upnp_diagnose);
    j["connected_users"] = connected_users;
    j["commands"] = commands;
    return j;
}

ojson ClientRow::to_json() const {
    return ojson{{"name", name}, {"connected", connected}, {"last_seen", last_seen}, {"virtual_ip", virtual_ip}};
}

ojson AgentController::device_info(const std::optional<std::string>& server_public_key) const {
    ojson d = ojson::object();
    d["device_id"] = settings_.device_id();
    d["device_name"] = base::first_chars(tc::host_name(), 100);
    d["platform"] = shell::platform_utils::platform_name();
    d["agent_version"] = tandrel::VERSION;
    d["listen_port"] = config_.listen_port();
    // Left out rather than sent as null when the caller has no key to give.
    if (server_public_key) d["server_public_key"] = *server_public_key;
    return d;
}

std::optional<ojson> AgentController::saved_credentials() const {
    try {
        return tandrel::credentials::load_agent_credentials(settings_);
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudieron leer las credenciales: {}", e.what());
        return std::nullopt;
    }
}

bool AgentController::serves_here() const {
    auto creds = saved_credentials();
    return creds && normal_email(base::member_text(*creds, "email")) == signed_in_email();
}

// Locks mu_ itself, twice, so it must not be called with mu_ held: the mutex is not recursive.
ojson AgentController::link_info() {
    auto now = seams_.now();
    {
        std::lock_guard lk(mu_);
        // With a read at second 0 and a call every 5 seconds, calls up to second 55 get the stored
        // record, and the one at second 60 reads again because the comparison is strict.
        if (link_read_at_ && now - *link_read_at_ < std::chrono::duration<double>(LINK_CACHE_SECONDS)) return link_;
    }
    ojson link = ojson::object();
    try {
        // Read without the lock, since the tools take time and would block everyone needing mu_.
        // Two callers may therefore read at once, and the later one to finish is stored.
        link = seams_.read_link();
        if (!link.is_object()) link = ojson::object();
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudo leer el enlace de red: {}", e.what());
        // A failure is stored as an empty record too, so a broken tool is tried once per cache
        // period and not at every status() call.
        link = ojson::object();
    }
    std::lock_guard lk(mu_);
    link_ = link;
    link_read_at_ = now;
    return link;
}

AgentStatus AgentController::status() {
    AgentStatus st;
    std::shared_ptr<tandrel::runtime::AgentRuntime> agent;
    {
        std::lock_guard lk(mu_);
        agent = runtime_;
        st.no_nat = no_nat_;
    }
    st.running = agent && agent->running();
    st.link = link_info();

    if (auto c = coordinator()) {
        try {
            ojson relay = c->status();
            st.mode = base::member_text(relay, "mode");
            if (st.mode.empty()) st.mode = tandrel::relay_mode::DIRECT;
            st.relay_online = base::true_member(relay, "online");
            st.relay_name = optional_text(relay, "relay_name");
            st.relay_endpoint = optional_text(relay, "client_endpoint");
            st.relay_available = c->enabled();
            st.plan_no_relay = c->plan_excludes_relay();
            ojson plan = c->plan();
            st.plan_known = plan.is_object() && !plan.empty();
            st.plan_name = optional_text(plan, "name");
            st.relay_error = c->last_error();
        } catch (const std::exception& e) {
            agent_log()->warn("no se pudo leer el estado del relay: {}", e.what());
        }
    }

    if (auto ctx = agent ? agent->context() : nullptr) {
        tandrel::websocket::ChannelState channels = ctx->state();
        st.status_connected = channels.status_connected;
        st.commands_connected = channels.commands_connected;
        for (const auto& command : channels.commands) st.commands.push_back(command.to_json());
        if (const auto& last = channels.last_status; last && last->is_object()) {
            st.public_ip = optional_text(*last, "public_ip");
            st.local_ip = optional_text(*last, "local_ip");
            if (last->contains("upnp")) st.upnp_diagnose = optional_text((*last)["upnp"], "classification");
            st.connected_users = list_of(*last, "connected_users");
        }
    }

    if (auto upnp = agent ? agent->upnp() : nullptr) {
        st.upnp = upnp->last_result();
        st.upnp_error = upnp->last_error();
    }
    return st;
}

std::vector<ClientRow> AgentController::clients() {
    std::map<std::string, ojson> records;
    try {
        ojson list = backend_->connected_clients();
        if (list.is_array())
            for (auto& r : list)
                if (r.is_object() && r.contains("Name") && r["Name"].is_string()) {
                    std::string name = r["Name"].get<std::string>();
                    records[std::move(name)] = std::move(r);
                }
    } catch (const std::exception& e) {
        agent_log()->warn("no se pudo leer el estado de los clientes: {}", e.what());
    }

    std::vector<std::string> names = backend_->list_clients();
    bool reconciled = false;
    std::optional<std::set<std::string>> account;
    {
        std::lock_guard lk(mu_);
        reconciled = reconciled_;
        account = account_clients_;
    }
    if (reconciled) {
        remember_clients(names);
    } else if (account) {
        std::erase_if(names, [&](const std::string& n) { return account->count(n) == 0; });
    }

    std::vector<ClientRow> rows;
    for (const auto& name : names) {
        ClientRow row;
        row.name = name;
        auto it = records.find(name);
        if (it != records.end()) {
            row.connected = base::true_member(it->second, "connected");
            row.last_seen = optional_text(it->second, "Last Seen").value_or("-");
            row.virtual_ip = optional_text(it->second, "Virtual IP").value_or("-");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Clients come and go from the web or the phone while the app runs; agent.yaml
// then lists them for a later start without a connection.
void AgentController::remember_clients(const std::vector<std::string>& names) {
    // As a set, the comparison below ignores the order in which the backend lists the names.
    std::set<std::string> now(names.begin(), names.end());
    std::optional<ojson> provisioning;
    // Compared and written under one lock with forget_credentials (on another
    // thread: the window reads the clients on a worker).
    std::lock_guard files(credentials_mu_);
    {
        std::lock_guard lk(mu_);
        // The usual refresh ends here without touching the disk. A missing set differs from every
        // set, even an empty one, so the first call always goes on.
        if (account_clients_ == now) return;
        account_clients_ = now;
        provisioning = provisioning_;
    }
    // Runs after mu_ is released, so status() does not wait for the disk. Without a provisioning
    // record, as after forget_credentials, the names stay in memory only.
    if (provisioning) write_credentials(*provisioning, now);
}

}  // namespace ovrin::integration
