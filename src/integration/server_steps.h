// What the desktop does to the server on the user's behalf, as plain
// sequences without Qt: preparing and starting the WireGuard server,
// stopping it, asking the backend whether this machine serves the account
// (and registering or moving it here), leaving the machine on unlink, sign-out
// or uninstall, start at boot, the session refresh and the report on whether
// VPN clients reach the home network.
//
// Each sequence answers the lines for the activity log, already in the app's
// language; what only the program log needs goes there directly. The desktop's
// flows (ui/server_flows) decide which thread runs each one (the slow ones run
// on workers) and turn failures that stop an operation into a warning dialog.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "shell/autostart.h"
#include "shell/config.h"

namespace ovrin::auth {
class AuthClient;
}
namespace ovrin::integration {
class AgentController;
}
namespace ovrin::wireguard {
class BaseManager;
}

namespace ovrin::integration::steps {

using ojson = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// The name the account's server goes by when the backend gave none.
inline constexpr const char* DEFAULT_VPN_NAME = "Ovrin";
// How many characters of the server's public key the log shows.
inline constexpr std::size_t KEY_PREFIX = 12;

// Whether VPN clients will reach the home network: one line, or none when the
// platform cannot tell anything.
Lines lan_access_lines(wireguard::BaseManager& wg);

// At opening, on the window thread: WireGuard present, the server
// configuration made or reused. When the server is not running yet the flows
// start it (`start`); when it is, forwarding and NAT are checked here.
struct Prepared {
    Lines lines;
    bool start = false;
};
Prepared prepare_server(wireguard::BaseManager& wg);

// The start task: the tunnel up, forwarding and NAT on. Throws the manager's
// WireGuardError when the tunnel does not come up.
Lines start_server(wireguard::BaseManager& wg);

// The stop task: the tunnel down, the relay tunnel paused (its assignment
// kept), and the backend told at once that this machine no longer serves, so
// the account can move to another machine without waiting for this one to go
// quiet. Throws the manager's WireGuardError when the tunnel does not stop.
Lines stop_server(wireguard::BaseManager& wg, integration::AgentController& agent, auth::AuthClient& client);

// Leaves the machine: stop serving first, then unlink at the backend (while
// the sign-in is still valid), then delete what is local. Never stops
// half-way: a step that fails is reported and the next one runs.
Lines leave_machine(wireguard::BaseManager& wg, integration::AgentController& agent, auth::AuthClient& client);

// The sign-out task: leave the machine when it serves the signed-in account,
// else only stop the agent; then forget the sign-in and the saved session.
Lines sign_out(bool leaving, wireguard::BaseManager& wg, integration::AgentController& agent,
               auth::AuthClient& client, const shell::Config& config);

// The uninstall task: the sign-out, then the macOS launcher's uninstall. The
// lines are kept when the launcher fails, which `error` then says.
struct Uninstalled {
    Lines lines;
    std::optional<std::string> error;
};
Uninstalled uninstall(bool leaving, wireguard::BaseManager& wg, integration::AgentController& agent,
                      auth::AuthClient& client, const shell::Config& config);

// The provisioning worker's work. `provision` asks whether this machine serves
// the account and starts the agent when it does; `register_here` makes it the
// account's server (moving the server from another machine with `replace`)
// and starts the agent.
enum class Mode { provision, register_here };
struct Provisioned {
    Lines lines;                  // when the agent started
    std::optional<ojson> record;  // the backend's record when it is not "ready": a question for the user
};
Provisioned provision(auth::AuthClient& client, integration::AgentController& agent, int vpn_port, Mode mode,
                      const ojson& device, bool replace);
// The text a failed provisioning shows: the account client's and the agent
// controller's own messages as they are, anything else as an unexpected error.
std::string failure_text(const std::exception_ptr& error);

// The question to ask when the backend's record is not "ready".
struct Decision {
    bool move = false;  // "other_device": move the server here; else register this machine
    std::string log;    // the activity line before the question
    std::string title;
    std::string text;
    std::string info;        // move only: the informative text
    std::string accept;      // move only: the accepting button
    std::string cancel;      // move only: the rejecting button
    std::string cancelled;   // the activity line when the user declines
};
Decision decision(const ojson& record);

// The user declined to make this machine the account's server: the tunnel
// started for it at opening stops; nothing is deleted and the backend is not told.
Lines stand_down(wireguard::BaseManager& wg);

// Replaced by another machine (or unlinked elsewhere when `other` is empty):
// the server stops here; nothing is deleted.
Lines replaced(wireguard::BaseManager& wg, const std::string& other);

// The start-at-boot switch as the system has it.
struct BootSwitch {
    bool checked = false;
    bool enabled = true;
};
BootSwitch boot_switch();
// Turns start at boot on or off; the activity line either way.
std::string set_start_at_boot(bool on);

// Renews the access token; when sessions are remembered and one was saved, the
// saved one is written again. The activity line when the renewal failed.
std::optional<std::string> refresh_session(auth::AuthClient& client, const shell::Config& config);

// The session timer's period: refresh_minutes, at least 5.
int session_period_ms(const shell::Config& config);

}  // namespace ovrin::integration::steps
