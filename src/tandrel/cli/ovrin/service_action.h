// start, stop, restart, enable and disable: one systemctl call over the
// server's units, with the sentence to show when it worked and the words that
// name the action when it did not.
#pragma once

#include <string>

#include "tandrel/cli/ovrin/commands.h"

namespace ovrin::tandrel::cli::commands {

struct ServiceAction {
    std::string verb;         // systemctl's, also the sub-command's name
    std::string description;  // in "Could not %s: %s"
    std::string done;
};

// Checks systemd and root, then runs `systemctl <verb>` (enable with --now) over the units.
int run_service_action(const ServiceAction& action, const Invocation& inv);
SubCommand service_command(const ServiceAction& action, const std::string& help);

}  // namespace ovrin::tandrel::cli::commands
