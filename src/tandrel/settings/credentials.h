// The agent credentials: agent.yaml in the data folder, written owner-only when
// a machine is linked (device token, e-mail, channel token, server name and
// port, where clients enter through the relay) and read by every program that
// speaks for the machine (notify, ovrin, the desktop's background agent). The
// port file the same link brings is written here too.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"
#include "tandrel/settings/yaml_data.h"

namespace ovrin::tandrel::credentials {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* AGENT_FILE = "agent.yaml";
// Keys of agent.yaml in the order they are written.
inline const std::vector<std::string> AGENT_KEYS = {"device_token", "email",   "ws_token",      "vpn_name",
                                                    "vpn_port",     "clients", "relay_endpoint"};

fs::path agent_file(const config::Settings& settings);

// The agent.yaml map, or nullopt when the file is missing or its device_token or
// email is empty or missing. Throws yaml::YamlError for a file that is not valid
// YAML and std::runtime_error when its content is not a map.
std::optional<ojson> load_agent_credentials(const config::Settings& settings);

// Replaces agent.yaml at `path` (parent folders created) with `creds`: the
// known keys first in their order, then any others; owner-only (0600).
void write_agent_yaml(const fs::path& path, const ojson& creds, yaml::NonAscii non_ascii = yaml::NonAscii::Keep);

// A text member of the provisioning as agent.yaml keeps it: the text, or null
// when absent or of another type (a list or map is never written there).
ojson text_or_null(const ojson& provisioning, const char* key);

// The provisioning's vpn_port as agent.yaml keeps it: a whole number from 1 to
// 65535, or null when absent or null. Throws std::invalid_argument for anything
// else (a text, a list, a fraction, a number out of range).
ojson vpn_port_of(const ojson& provisioning);

// Writes agent.yaml from a provisioning record (device_token, email and ws_token
// required; vpn_name and vpn_port null when absent; non-ASCII escaped) and the
// port file from its upnp_config when it has one. Returns the agent.yaml path.
// Throws std::invalid_argument when a required member is missing or vpn_port is
// not a port, before anything is written.
fs::path write_agent_files(const config::Settings& settings, const ojson& provisioning);

// The port file from a provisioning's upnp_config: a text is written as it is,
// a list or map through the UPnP module's writer. Parent folders are created.
void save_port_file(const fs::path& path, const ojson& upnp_config);

// Sets agent.yaml's relay_endpoint (empty: clients enter directly), keeping the
// other keys in their order. Throws when the file cannot be read or written or
// does not hold a map.
void record_relay_endpoint(const config::Settings& settings, const std::string& endpoint);

}  // namespace ovrin::tandrel::credentials
