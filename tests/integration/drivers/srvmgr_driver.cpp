// Drives the desktop server manager of this system from integration tests.
//   srvmgr_driver --config INI [--root DIR] [--texts DIR] COMMAND
// Commands: create | start | stop | forward | running | installed | status |
// pubkey | lan
// --root moves /etc/wireguard and /etc/sysctl.d under DIR. Errors go to standard
// error with exit status 1.
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "shell/config.h"
#include "shell/host_paths.h"
#include "shell/i18n.h"
#include "shell/wireguard/manager.h"

using namespace ovrin;
namespace fs = std::filesystem;

namespace {

// Gives 2, so a calling test can tell a malformed command line from an operation that threw, for
// which main gives 1.
int usage() {
    std::cerr << "usage: srvmgr_driver --config INI [--root DIR] [--texts DIR] "
                 "create|start|stop|forward|running|installed|status|pubkey|lan\n";
    return 2;
}

// An empty optional becomes JSON null, so its key still appears in the output. Both branches build
// an ordered_json because the conditional operator needs one common type.
nlohmann::ordered_json optional_json(const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); }

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> ini, root, texts, command;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value, whatever it looks like. An option that comes last
        // has none, and since it starts with "--" it can't pass as the command either, so it ends
        // in usage().
        if ((a == "--config" || a == "--root" || a == "--texts") && i + 1 < argc) {
            (a == "--config" ? ini : a == "--root" ? root : texts) = argv[++i];
        } else if (!command && a.rfind("--", 0) != 0) {
            // Only the first bare word lands here; a second one is a usage error.
            command = a;
        } else {
            return usage();
        }
    }
    if (!ini || !command) return usage();
    if (texts) shell::i18n::set_texts_dir(*texts);
    // Declared outside the try block so that it outlives the config and manager built there; it
    // stays empty without --root.
    std::optional<shell::ScopedHostPaths> host;
    if (root) host.emplace(fs::path(*root));
    try {
        shell::Config config{fs::path(*ini)};
        auto m = wireguard::WireGuardManager(config);
        const std::string& c = *command;
        if (c == "create") {
            std::cout << m->create_server_config() << "\n";
        } else if (c == "start") {
            m->start_server();
        } else if (c == "stop") {
            m->stop_server();
        } else if (c == "forward") {
            // Prints one returned string per line; an empty result prints nothing and still exits
            // with 0.
            for (const auto& w : m->enable_ip_forwarding()) std::cout << w << "\n";
        } else if (c == "running") {
            std::cout << (m->is_running() ? "true" : "false") << "\n";
        } else if (c == "installed") {
            std::cout << (m->is_installed() ? "true" : "false") << "\n";
        } else if (c == "status") {
            std::cout << m->get_status() << "\n";
        } else if (c == "pubkey") {
            // With no key the output is an empty line and the status is still 0.
            std::cout << m->get_server_public_key().value_or("") << "\n";
        } else if (c == "lan") {
            auto lan = m->lan_access_status();
            std::cout << nlohmann::ordered_json{{"tunnel_forwarding", optional_json(lan.tunnel_forwarding)},
                                        {"lan_forwarding", optional_json(lan.lan_forwarding)},
                                        {"nat", optional_json(lan.nat)},
                                        {"lan_interface", optional_json(lan.lan_interface)}}
                             .dump()
                      << "\n";
        } else {
            // An unknown command is noticed only here, after the config and manager were built, so
            // an exception from either gives status 1 instead of 2.
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
