#include "integration/server_steps.h"

#include <algorithm>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "shell/i18n.h"
#include "integration/agent.h"
#include "shell/mac_launcher.h"
#include "shell/wireguard/base.h"

namespace ovrin::integration::steps {

using shell::i18n::t;

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

void append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// A member of a backend record as text; empty when absent, null or empty.
std::string member(const ojson& record, const char* key) {
    if (!record.is_object()) return "";
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string vpn_name(const ojson& record) {
    std::string name = member(record, "vpn_name");
    return name.empty() ? DEFAULT_VPN_NAME : name;
}

// `clients_count` as a whole number: the backend sends a number, older ones a
// numeric text; anything else counts as none.
long long clients_count(const ojson& record) {
    if (!record.is_object() || !record.contains("clients_count")) return 0;
    const ojson& v = record["clients_count"];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        return base::whole_number<long long>(base::trim(v.get<std::string>())).value_or(0);
    }
    return 0;
}

// A start-at-boot change that did not happen, with the tool's detail when it gave one.
std::string autostart_error(const shell::autostart::Result& r) {
    auto it = r.params.find("error");
    return t("main.autostart_error", {{"error", it != r.params.end() && !it->second.empty() ? it->second : r.code}});
}

Lines forwarding_lines(wireguard::BaseManager& wg) {
    Lines lines;
    for (const std::string& warning : wg.enable_ip_forwarding()) lines.push_back(t("main.log_warning", {{"text", warning}}));
    return lines;
}

}  // namespace

Lines lan_access_lines(wireguard::BaseManager& wg) {
    wireguard::LanAccess access;
    try {
        access = wg.lan_access_status();
    } catch (const std::exception& e) {
        return {t("main.lan_unknown", {{"error", e}})};
    }
    // Only a value that is exactly false is missing: absent means the platform cannot tell.
    std::vector<std::string> missing;
    for (auto [name, value] : {std::pair{"tunnel_forwarding", access.tunnel_forwarding},
                               std::pair{"lan_forwarding", access.lan_forwarding}, std::pair{"nat", access.nat}})
        if (value == false) missing.emplace_back(name);
    if (!missing.empty()) return {t("main.lan_missing", {{"what", base::join(missing, ", ")}})};
    if (access.lan_interface) return {t("main.lan_ready", {{"iface", *access.lan_interface}})};
    return {};
}

Prepared prepare_server(wireguard::BaseManager& wg) {
    Prepared out;
    if (!wg.is_installed()) {
        out.lines.push_back(t("main.log_wg_missing", {{"hint", wg.install_hint()}}));
        return out;
    }
    try {
        bool existed = wg.server_config_exists();
        // An existing configuration keeps its keys: new ones would cut off every client.
        std::string key = base::first_chars(wg.create_server_config(), KEY_PREFIX);
        out.lines.push_back(t(existed ? "main.log_server_loaded" : "main.log_server_generated", {{"key", key}}));
    } catch (const std::exception& e) {
        out.lines.push_back(t("main.log_prepare_error", {{"error", e}}));
        return out;
    }
    if (!wg.is_running()) {
        out.start = true;
        return out;
    }
    try {
        append(out.lines, forwarding_lines(wg));
        append(out.lines, lan_access_lines(wg));
    } catch (const wireguard::WireGuardError& e) {
        out.lines.push_back(t("main.log_warning", {{"text", e}}));
    }
    return out;
}

Lines start_server(wireguard::BaseManager& wg) {
    wg.start_server();
    Lines lines{t("main.log_started")};
    append(lines, forwarding_lines(wg));
    append(lines, lan_access_lines(wg));
    return lines;
}

Lines stop_server(wireguard::BaseManager& wg, integration::AgentController& agent, auth::AuthClient& client) {
    wg.stop_server();
    Lines lines{t("main.log_stopped")};
    for (const std::string& line : agent.pause_serving()) log()->info("[relay] {}", line);
    // Without this notice the backend counts the machine as online for minutes
    // and refuses to move the server elsewhere meanwhile.
    try {
        client.release_device(agent.device_id());
    } catch (const std::exception& e) {
        log()->warn("no se pudo avisar al backend de la parada: {}", e.what());
    }
    return lines;
}

Lines leave_machine(wireguard::BaseManager& wg, integration::AgentController& agent, auth::AuthClient& client) {
    Lines lines;
    // 1. Stop serving: what the user notices.
    try {
        if (wg.is_running()) {
            wg.stop_server();
            lines.push_back(t("main.log_stopped"));
        }
    } catch (const std::exception& e) {
        lines.push_back(t("main.log_error", {{"text", e}}));
    }
    agent.stop();
    append(lines, agent.release_router_ports());
    // 2. Unlink while the sign-in is still valid.
    try {
        client.unregister_device(agent.device_id());
        lines.push_back(t("main.log_unlinked"));
    } catch (const std::exception& e) {
        log()->warn("no se pudo desvincular el equipo: {}", e.what());
        lines.push_back(t("main.log_unlink_error", {{"error", e}}));
    }
    // 3. What is local.
    agent.forget_credentials();
    agent.forget_clients();
    if (shell::autostart::status() == shell::autostart::ENABLED) {
        shell::autostart::Result r = shell::autostart::disable();
        lines.push_back(r.ok ? t("main.log_autostart_off") : autostart_error(r));
    }
    return lines;
}

Lines sign_out(bool leaving, wireguard::BaseManager& wg, integration::AgentController& agent,
               auth::AuthClient& client, const shell::Config& config) {
    Lines lines;
    // A machine that signed in but never served this account has nothing to leave.
    if (leaving)
        lines = leave_machine(wg, agent, client);
    else
        agent.stop();
    try {
        client.logout();
    } catch (const std::exception& e) {
        log()->warn("cierre de sesión en el backend: {}", e.what());
    }
    auth::session_store::clear(config.data_dir());
    return lines;
}

Uninstalled uninstall(bool leaving, wireguard::BaseManager& wg, integration::AgentController& agent,
                      auth::AuthClient& client, const shell::Config& config) {
    Uninstalled out;
    out.lines = sign_out(leaving, wg, agent, client, config);
    auto [ok, detail] = shell::mac_launcher::uninstall(shell::mac_launcher::launcher_config(config));
    if (!ok) out.error = detail.empty() ? std::string(shell::mac_launcher::NAME) : detail;
    return out;
}

Provisioned provision(auth::AuthClient& client, integration::AgentController& agent, int vpn_port, Mode mode,
                      const ojson& device, bool replace) {
    Provisioned out;
    ojson record;
    if (mode == Mode::register_here) {
        record = client.register_device(device, replace);
        bool moved = record.is_object() && record.contains("replaced") && record["replaced"] == true;
        out.lines.push_back(t(moved ? "main.log_moved" : "main.log_registered"));
    } else {
        record = client.fetch_provisioning(agent.device_id(), vpn_port);
        if (member(record, "state") != "ready") {
            out.record = record;
            return out;
        }
    }
    out.lines.push_back(t("main.log_server_of", {{"vpn", vpn_name(record)}, {"email", member(record, "email")}}));
    append(out.lines, agent.start(record));
    return out;
}

std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const auth::AuthError& e) {
        return e.what();
    } catch (const integration::AgentError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return t("login.unexpected", {{"error", e}});
    } catch (...) {
        return t("login.unexpected", {{"error", "?"}});
    }
}

Decision decision(const ojson& record) {
    Decision d;
    std::string vpn = vpn_name(record);
    if (member(record, "state") != "other_device") {
        d.log = t("main.log_not_started");
        d.title = t("main.register_title");
        d.text = t("main.register_text", {{"vpn", vpn}});
        d.cancelled = t("main.log_register_cancelled");
        return d;
    }
    d.move = true;
    ojson device = record.is_object() && record.contains("device") ? record["device"] : ojson::object();
    std::string label = member(device, "label");
    if (label.empty()) label = member(device, "device_name");
    if (label.empty()) label = "?";
    std::string last = member(device, "last_connection");
    if (last.empty()) last = t("common.never");
    d.log = t("main.log_installed_elsewhere", {{"label", label}, {"last", last}});
    d.title = t("main.move_title");
    d.text = t("main.move_text", {{"vpn", vpn}, {"label", label}, {"last", last}});
    d.info = t("main.move_info", {{"clients", clients_count(record)}});
    d.accept = t("main.move_button");
    d.cancel = t("common.cancel");
    d.cancelled = t("main.log_move_cancelled");
    return d;
}

Lines stand_down(wireguard::BaseManager& wg) {
    if (!wg.is_running()) return {};
    wg.stop_server();
    return {t("main.log_stopped")};
}

Lines replaced(wireguard::BaseManager& wg, const std::string& other) {
    Lines lines;
    try {
        if (wg.is_running()) wg.stop_server();
    } catch (const std::exception& e) {
        lines.push_back(t("main.log_error", {{"text", e}}));
    }
    lines.push_back(other.empty() ? t("main.log_unlinked_elsewhere") : t("main.log_replaced", {{"device", other}}));
    return lines;
}

BootSwitch boot_switch() {
    std::string status = shell::autostart::status();
    return {status == shell::autostart::ENABLED, status != shell::autostart::UNSUPPORTED};
}

std::string set_start_at_boot(bool on) {
    shell::autostart::Result r = on ? shell::autostart::enable() : shell::autostart::disable();
    return r.ok ? t(on ? "main.autostart_on" : "main.autostart_off") : autostart_error(r);
}

std::optional<std::string> refresh_session(auth::AuthClient& client, const shell::Config& config) {
    if (!client.refresh()) return t("main.log_session_refresh_failed");
    // Only a session the user chose to keep is written again.
    std::optional<ojson> session = client.session();
    if (session && config.remember_session() && auth::session_store::load(config.data_dir())) {
        try {
            auth::session_store::save(config.data_dir(), (*session)["email"].get<std::string>(),
                                      (*session)["refresh"].get<std::string>());
        } catch (const std::exception& e) {
            log()->warn("no se pudo guardar la sesión renovada: {}", e.what());
        }
    }
    return std::nullopt;
}

int session_period_ms(const shell::Config& config) {
    long long minutes = std::max<long long>(config.refresh_minutes(), 5);
    return static_cast<int>(std::min<long long>(minutes, 24 * 60) * 60 * 1000);
}

}  // namespace ovrin::integration::steps
