#include "tandrel/DDNS/main.h"

#include <iostream>

#include "base/log.h"
#include "tandrel/DDNS/DDNS.h"
#include "tandrel/cli/options.h"
#include "tandrel/settings/version.h"

namespace ovrin::tandrel::DDNS {

namespace {

constexpr const char* HOW_TO_HELP = "Access help by running: DDNS -h ";

const options::Command& command() {
    using options::Takes;
    static const options::Command c{
        "DDNS",
        "Update the IP in the DynDNS server.",
        {
            {{"-d", "--DDNS"}, Takes::Nothing, "", "Update the IP in DDNS server.", "False"},
            {{"-dc", "--DDNS_conf"}, Takes::MaybeValue, "DDNS_CONF", "DDNS configuration file.", "None"},
            {{"--version"}, Takes::Nothing, "", "package version.", "False"},
        },
    };
    return c;
}

const base::Logger& log() {
    static const auto l = base::logger("tandrel.DDNS.main");
    return l;
}

}  // namespace

int main_cli(int argc, char** argv) {
    options::Parsed args;
    try {
        args = options::parse(command(), argc, argv);
    } catch (const options::UsageError& e) {
        return options::usage_failure(command(), e);
    }
    if (args.help) {
        std::cout << options::help(command());
        return 0;
    }
    if (args.has("version")) {
        std::cout << VERSION << "\n";
        return 0;
    }
    if (!args.has("DDNS")) {
        std::cerr << HOW_TO_HELP << "\n";
        return 1;
    }
    base::set_timed_stderr();
    const auto conf = args.value("DDNS_conf");
    // The option may stand without a value (MaybeValue), so absent and empty are both tested.
    if (!conf || conf->empty()) {
        log()->warn("Please enter the path to the DDNS configuration file.");
        std::cerr << HOW_TO_HELP << "\n";
        return 1;
    }
    try {
        const config::Settings settings = config::Settings::load();
        const DdnsConfig ddns = load_config(*conf);
        DdnsUpdater updater(settings, ddns);
        // Blocks until a signal arrives. Failed checks are logged inside and do not reach the
        // catch below.
        updater.run_forever();
        return 0;
    } catch (const std::exception& e) {
        log()->error("{}", e.what());
        return 1;
    }
}

}  // namespace ovrin::tandrel::DDNS
