// The agent's version, sent to the backend as agent_version and printed by --version.
#pragma once

namespace ovrin::tandrel {
inline constexpr const char* VERSION = "3.0.3";
}
