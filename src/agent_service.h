// The background agent run with --agent: serves the account without windows
// while the desktop application is closed.
#pragma once

#include "config.h"

namespace ovrin::shell::agent_service {

inline constexpr const char* AGENT_FILE = "agent.yaml";

// Runs the agent until it is told to stop. Exit status: 0 after an orderly
// end, 2 when no agent credentials are saved.
int run(const Config& config);

}  // namespace ovrin::shell::agent_service
