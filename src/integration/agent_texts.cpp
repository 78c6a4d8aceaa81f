#include "integration/agent_texts.h"

#include <utility>

#include "base/json_fields.h"
#include "shell/i18n.h"
#include "tandrel/settings/config.h"
#include "tandrel/relay/relay.h"
#include "tandrel/websocket/check_router_public_ip.h"

namespace ovrin::integration {

namespace i18n = shell::i18n;
namespace ws = tandrel::websocket;

namespace {

// A record value as a text variable: texts as they are, anything else in JSON form.
std::string as_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::string network_line_key(const ojson& diagnosis) {
    if (!diagnosis.is_object()) return "";
    if (diagnosis.contains("host_public_ip") && base::truthy(diagnosis["host_public_ip"]))
        return "agent.net_no_nat";
    ojson c = diagnosis.value("classification", ojson());
    if (!c.is_string()) return "";
    static const std::pair<const char*, const char*> keys[] = {
        {ws::PUBLIC_IP_ON_HOST, "agent.net_no_nat"},
        {ws::PUBLIC_IP_ON_ROUTER, "agent.net_public_router"},
        {ws::NO_UPNP_COULD_NOT_READ_WAN, "agent.net_no_upnp"},
        {ws::ROUTER_WAN_PRIVATE_OR_CGNAT, "agent.net_cgnat"},
        {ws::WAN_PUBLIC_BUT_DIFF_FROM_EXTERNAL, "agent.net_wan_diff"},
        {ws::UPNP_OK_BUT_PORT_REFUSED, "agent.net_upnp_no_port"},
    };
    for (const auto& [classification, key] : keys)
        if (c.get<std::string>() == classification) return key;
    return "";
}

std::optional<std::string> network_line(const ojson& diagnosis, long long port) {
    std::string key = network_line_key(diagnosis);
    if (key.empty()) return std::nullopt;
    return i18n::t(key, {{"port", port}});
}

std::string firewall_line(const tandrel::firewall::Result& result) {
    i18n::Vars vars;
    // Iterating an array would name the variables "0", "1" and so on, so only an object is read.
    if (result.params.is_object())
        for (const auto& [name, value] : result.params.items()) vars.emplace_back(name, as_text(value));
    return i18n::t("agent.firewall_" + result.code, vars);
}

std::vector<std::string> mode_summary(const tandrel::relay_mode::RelayCoordinator* coordinator) {
    if (!coordinator) return {};
    if (coordinator->mode() != tandrel::relay_mode::RELAY) {
        // "Direct" only once a diagnosis says the port is reachable: before the
        // first one (every start) nothing is known, and a network that needs
        // the relay is not served directly.
        std::optional<ojson> diagnosis = coordinator->last_diagnose();
        if (!diagnosis || !diagnosis->is_object() || diagnosis->empty() || tandrel::relay_mode::needs_relay(*diagnosis))
            return {};
        return {i18n::t("agent.direct_active")};
    }
    std::string endpoint;
    if (auto info = coordinator->relay_info()) endpoint = base::string_member(*info, "client_endpoint");
    return {i18n::t("agent.relay_active", {{"endpoint", endpoint.empty() ? "-" : endpoint}})};
}

std::string plan_changed_line(const ojson& msg) {
    std::string name;
    if (msg.is_object() && msg.contains("plan") && msg["plan"].is_object()) {
        const ojson& plan = msg["plan"];
        // A null name counts as missing, because as_text would print the word null; a numeric name
        // 5 becomes "5".
        if (plan.contains("name") && !plan["name"].is_null()) name = as_text(plan["name"]);
    }
    return i18n::t("agent.plan_changed", {{"plan", name}});
}

}  // namespace ovrin::integration
