// What the agent services tell the agent controller (the UPnP cycle's result, another
// machine taking over, the backend's relay and plan orders), played by a test.
#pragma once

#include <string>

#include "integration/agent.h"

namespace ovrin::integration {

struct AgentControllerProbe {
    static void upnp_change(AgentController& a, const tandrel::upnp::ApplyResult& r) { a._on_upnp_change(r); }
    static void replaced(AgentController& a, const std::string& other) { a._on_replaced(other); }
    static void relay_order(AgentController& a, const ojson& msg) { a._on_relay_order(msg); }
    static void plan_order(AgentController& a, const ojson& msg) { a._on_plan_order(msg); }
};

}  // namespace ovrin::integration
