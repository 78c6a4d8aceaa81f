// Steps of `ovrin-setup` that its command line and `ovrin unlink` share, kept
// out of the command's public header.
#pragma once

#include <optional>
#include <string>

#include "tandrel/settings/config.h"
#include "tandrel/cli/setup_cli.h"

namespace ovrin::tandrel::setup_cli {

// Records where clients enter through the relay (empty: direct) in agent.yaml;
// a failure is logged at debug level.
void _recordar_relay(const config::Settings& settings, const std::string& endpoint);

struct PasswordSources {
    bool from_stdin = false;            // --password-stdin
    std::optional<std::string> option;  // -p
};
// Standard input's first line (with from_stdin), else -p, else OVRIN_PASSWORD
// when not empty, else a prompt. nullopt when the prompt read nothing.
std::optional<std::string> _password(const PasswordSources& sources, Io& io);
// Yes with auto_yes; otherwise asks "<question> [y/N]: " and reads one line.
bool _confirm(const std::string& question, bool auto_yes, Io& io);

}  // namespace ovrin::tandrel::setup_cli
