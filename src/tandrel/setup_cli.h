// The agent credentials file agent.yaml: reading it, and writing it from a
// provisioning record together with the port file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/config.h"
#include "tandrel/yaml_data.h"

namespace ovrin::tandrel::setup_cli {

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

// Writes agent.yaml from a provisioning record (device_token, email and ws_token
// required; vpn_name and vpn_port null when absent; non-ASCII escaped) and the
// port file from its upnp_config when it has one. Returns the agent.yaml path.
// Throws std::invalid_argument when a required member is missing.
fs::path write_agent_files(const config::Settings& settings, const ojson& provisioning);

// How the port file is written. The UPnP module installs its own writer; until
// then (and in tools that do not link it) texts are written unchanged and lists
// or maps as YAML, parent folders created.
using PortFileWriter = std::function<void(const fs::path& path, const ojson& upnp_config)>;
PortFileWriter set_port_file_writer(PortFileWriter writer);  // empty restores the built-in one; returns the previous
void save_port_file(const fs::path& path, const ojson& upnp_config);

}  // namespace ovrin::tandrel::setup_cli
