// The sub-commands of `ovrin`, one file each: its line in the command table
// (options, help) and what it runs. `cli.cpp` lists them in the order the help
// shows them, reads the command line and calls the one named.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/cli/cli.h"
#include "tandrel/cli/options.h"

namespace ovrin::tandrel::cli::commands {

// What a sub-command is run with.
struct Invocation {
    const Settings& settings;       // loaded from --config (or the default) unless the command reads its own
    const options::Parsed& args;    // its own options and positionals
    Context& ctx;
    const StatusSources& sources;   // for status
    std::optional<std::filesystem::path> config_path;  // --config, when given
};

struct SubCommand {
    options::Command line;
    std::function<int(const Invocation&)> run;
    // Further checks of what was read (throws options::UsageError), before anything runs.
    std::function<void(const options::Parsed&)> check = {};
    bool reads_settings = true;  // false: run before the settings are loaded (setup reads its own)
};

// How `ovrin` and its sub-commands read their command line.
const options::Dialect& dialect();
// A sub-command's table line; listed in the help when `help` is not empty.
options::Command line(const std::string& name, const std::string& help, std::vector<options::Option> opts = {},
                      std::vector<options::Positional> positionals = {});

SubCommand setup();
SubCommand start();
SubCommand stop();
SubCommand restart();
SubCommand enable();
SubCommand disable();
SubCommand status();
SubCommand logs();
SubCommand qr();
SubCommand unlink();
SubCommand desinstalar();

}  // namespace ovrin::tandrel::cli::commands
