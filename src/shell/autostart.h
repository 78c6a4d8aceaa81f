// Start at boot: the background agent (this executable with --agent) registered at
// the level of the system, so it serves after an unattended restart. A scheduled
// task on Windows, a systemd unit on Linux (only where systemd is the running
// init), a launchd daemon on macOS. Results are
// codes plus parameters, so each interface words them in its own language; nothing
// here throws.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovrin::shell::autostart {

inline constexpr const char* TASK_NAME = "Ovrin Server Agent";
inline constexpr const char* UNIT_NAME = "ovrin-agent.service";
inline constexpr const char* LAUNCHD_LABEL = "net.ovrin.agent";
inline constexpr const char* ENABLED = "enabled";
inline constexpr const char* DISABLED = "disabled";
inline constexpr const char* UNSUPPORTED = "unsupported";
inline constexpr const char* FAILED = "failed";
inline constexpr const char* UNIT_PATH = "/etc/systemd/system/ovrin-agent.service";
inline constexpr const char* PLIST_PATH = "/Library/LaunchDaemons/net.ovrin.agent.plist";

struct Result {
    bool ok = false;
    std::string code;                           // enabled, disabled, unsupported or failed
    std::map<std::string, std::string> params;  // "error" on failure, at most 200 characters
};

std::vector<std::string> agent_command();  // this executable, then --agent
bool supported();
std::string status();
Result enable(std::vector<std::string> command = {});  // empty: agent_command()
Result disable();

// The pieces whose exact form matters, exposed for their tests.
std::string _quote(const std::vector<std::string>& command);
std::string unit_file(const std::vector<std::string>& command);
std::string property_list(const std::vector<std::string>& command);

}  // namespace ovrin::shell::autostart
