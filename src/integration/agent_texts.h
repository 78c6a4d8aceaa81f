// What the agent controller tells the user, in the app's language: the agent
// package reports codes, classifications and modes, and these turn them into
// the interface texts of the "agent." keys.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tandrel/system/firewall.h"
#include "tandrel/relay/relay_mode.h"

namespace ovrin::integration {

using ojson = nlohmann::ordered_json;

// "agent.net_..." for a diagnosis record, or empty when it calls for no line
// (an unknown classification, or no diagnosis at all).
std::string network_line_key(const ojson& diagnosis);
// That key's text with the WireGuard port; nothing when there is no key.
std::optional<std::string> network_line(const ojson& diagnosis, long long port);

// "agent.firewall_<code>" with the result's parameters as variables.
std::string firewall_line(const tandrel::firewall::Result& result);

// One line saying how clients come in (through the relay and where, or
// directly); no line without a coordinator.
std::vector<std::string> mode_summary(const tandrel::relay_mode::RelayCoordinator* coordinator);

// "agent.plan_changed" with the name of the plan in a plan message (empty when
// the message names none).
std::string plan_changed_line(const ojson& msg);

}  // namespace ovrin::integration
