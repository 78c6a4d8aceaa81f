// `ovrin setup ...`: the setup command. `ovrin setup` with anything after it is
// handed to ovrin-setup's own command line before this table reads a word (its
// -e must never meet this parser); this line is for `ovrin --config FILE setup`.
#include "tandrel/cli/ovrin/commands.h"

namespace ovrin::tandrel::cli::commands {

namespace {

int setup_command(const Invocation& inv) {
    std::vector<std::string> setup_args;
    if (inv.config_path) setup_args = {"--config", inv.config_path->string()};
    return run_setup(setup_args);
}

}  // namespace

SubCommand setup() { return {line("setup", "Link this machine to your Ovrin account."), setup_command, {}, false}; }

}  // namespace ovrin::tandrel::cli::commands
