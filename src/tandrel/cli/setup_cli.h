// `ovrin-setup`: links a machine without a screen to the account as its server
// (sign-in, WireGuard server, registration, credentials, connection mode,
// clients). The credentials it writes are the settings' credentials module.
//
// Settings read here besides the usual ones:
//   firewall / manage   false leaves the host firewall untouched (default true)
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"
#include "tandrel/relay/relay.h"
#include "tandrel/relay/relay_mode.h"
#include "tandrel/cli/setup_cli_backend.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::setup_cli {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// ---- pieces of the command ------------------------------------------------------

// The body of the register call.
ojson device_payload(const config::Settings& settings, int listen_port, bool replace,
                     const std::optional<std::string>& server_public_key);
// "<name> (last seen: <when>)" for the machine that serves now.
std::string describe_device(const ojson& device);
// Lets the provisioning's WireGuard port in through the host firewall; the sentence to show.
std::string abrir_puerto(const config::Settings& settings, const ojson& provisioning);

// What setup_connection_mode's coordinator asks of the world; tests replace it.
struct ConnectionSeams {
    relay_mode::Seams seams;
    relay::TunnelOps ops = relay::TunnelOps::real();
};
// Settles direct or relayed serving from the provisioning, records the relay
// endpoint and opens the host firewall; lines for the user.
Lines setup_connection_mode(const config::Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                            std::shared_ptr<relay_mode::RelayApi> api, const ojson& provisioning,
                            const ConnectionSeams& seams = {});

// Where the command reads and writes; the defaults are the process's streams
// and a prompt on the terminal without echo.
struct Io {
    std::istream* in;
    std::ostream* out;
    std::ostream* err;
    // Asks for a secret without showing it; nullopt when nothing could be read.
    std::function<std::optional<std::string>(const std::string& prompt)> read_secret;
};
Io default_io();


// ---- the command ----------------------------------------------------------------

// Runs the command with the arguments after the program name. Exit status 0
// linked; 1 no Internet, a refusal, a network error or the user declined; 2 no
// e-mail, an empty password or a usage error.
int run(const std::vector<std::string>& args, Io& io, const ConnectionSeams& seams = {});
int run(const std::vector<std::string>& args);
int main_cli(int argc, char** argv);

}  // namespace ovrin::tandrel::setup_cli
