/*
 * Registers the agent command with the platform's own boot mechanism, removes it again, and
 * reports whether it is there. enable() and the usual path of disable() go through attempt(),
 * which first asks supported(), then runs the steps for the current system and turns a thrown
 * error into a FAILED result. The steps write or delete a unit or plist under host_path() and call
 * the system's tool through tool(). Order matters in them: a definition must exist before it is
 * loaded, and must be unloaded before it is deleted. status() only queries and does not use
 * attempt().
 */
#include "autostart.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "host_paths.h"
#include "mac_launcher.h"
#include "shell/launchd_plist.h"

namespace ovrin::shell::autostart {

namespace fs = std::filesystem;

namespace {

// Keeps the "error" parameter within the 200 characters promised in the header.
constexpr size_t DETAIL_LIMIT = 200;
// Applies to each tool call separately, so one enable or disable may wait for several of these.
constexpr std::chrono::seconds TOOL_LIMIT{60};

// A failure that carries the detail shown to the user.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prefers stderr and falls back to stdout when stderr is blank after trimming, so a tool that
// prints its errors on stdout still gives the user a reason.
std::string detail_of(const base::RunResult& r) {
    std::string d = base::trim(r.err);
    return d.empty() ? base::trim(r.out) : d;
}

base::RunResult tool(std::vector<std::string> argv) { return base::run(std::move(argv), TOOL_LIMIT); }

// Used where the tool's exit status decides the outcome; callers that ignore the result of tool()
// do so because that step may fail without changing the outcome.
void require_ok(const base::RunResult& r) {
    if (!r.ok()) throw Failure(detail_of(r));
}

// Resolved on every call rather than stored, so a ScopedHostPaths root in force at that moment
// applies.
fs::path unit_path() { return host_path(UNIT_PATH); }
// Where `systemctl enable` links the unit (WantedBy=multi-user.target).
constexpr const char* WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/ovrin-agent.service";
fs::path plist_path() { return host_path(PLIST_PATH); }

// fs::remove sets no error for a path that does not exist, so disabling twice succeeds; only a
// real failure, such as denied permission, throws.
void remove_if_present(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) throw Failure(ec.message() + ": " + p.string());
}

void enable_windows(const std::vector<std::string>& command) {
    // /tr takes the whole command line as one string, hence _quote(). /f replaces an existing task
    // of the same name without prompting, so enabling again updates the command.
    require_ok(tool({"schtasks", "/create", "/tn", TASK_NAME, "/tr", _quote(command), "/sc", "onstart", "/ru",
                     "SYSTEM", "/rl", "HIGHEST", "/f"}));
}

void enable_linux(const std::vector<std::string>& command) {
    // The unit must be on disk before daemon-reload, and systemd must have reread it before
    // enable. The reload's own status is ignored: the exit status of enable decides. --now also
    // starts the agent at once instead of at the next boot.
    base::write_atomic(unit_path(), unit_file(command));
    tool({"systemctl", "daemon-reload"});
    require_ok(tool({"systemctl", "enable", "--now", UNIT_NAME}));
}

void enable_mac(const std::vector<std::string>& command) {
    fs::path plist = plist_path();
    base::write_atomic(plist, property_list(mac_launcher::wrap(command)));
    // Sets the mode explicitly, whatever the write left behind: launchd refuses a daemon plist
    // that group or others can write to.
    fs::permissions(plist, fs::perms(0644));
    require_ok(tool({"launchctl", "load", "-w", plist.string()}));
}

void disable_windows() {
    base::RunResult r = tool({"schtasks", "/delete", "/tn", TASK_NAME, "/f"});
    if (r.ok()) return;
    // The task was not there (Spanish or English system): nothing to undo.
    std::string err = base::lower(r.err);
    // The text was lower-cased above, so these phrases must stay in lower case to match.
    if (err.find("no existe") != std::string::npos || err.find("cannot find") != std::string::npos) return;
    throw Failure(detail_of(r));
}

void disable_linux() {
    // Runs while the unit file still exists, since systemctl needs it to stop the service and drop
    // its links. A failing exit status is ignored so that a unit that was never enabled can still
    // be removed; the last reload makes systemd forget the deleted file.
    tool({"systemctl", "disable", "--now", UNIT_NAME});
    remove_if_present(unit_path());
    tool({"systemctl", "daemon-reload"});
}

void disable_mac() {
    // launchctl finds the job through the plist, so unloading has to come before the deletion. The
    // exit status is ignored because the daemon may not be loaded.
    tool({"launchctl", "unload", "-w", plist_path().string()});
    remove_if_present(plist_path());
}

// Runs the platform's steps and turns every error into a Result.
template <typename Steps>
Result attempt(const char* success_code, Steps steps) {
    // Checked before any step runs, so an unsupported system gets UNSUPPORTED and nothing on it is
    // touched.
    if (!supported()) return {false, UNSUPPORTED, {}};
    try {
        steps();
        return {true, success_code, {}};
    } catch (const std::exception& e) {
        return {false, FAILED, {{"error", base::first_chars(e.what(), DETAIL_LIMIT)}}};
    }
}

}  // namespace

// Uses the link-resolved path, so the registration names the real file and not a symlink to it.
// The path is fixed at registration time; moving the program means enabling again.
std::vector<std::string> agent_command() { return {executable_path().string(), "--agent"}; }

bool supported() {
    auto os = base::platform().os;
    // systemd starts the unit only where it is the running init (not in most
    // containers, nor WSL), whatever systemctl on PATH says.
    if (os == base::Os::Linux) return systemd_running();
    return os == base::Os::Windows || os == base::Os::Mac;
}

// Joins the arguments into one line for schtasks and ExecStart, wrapping in double quotes only
// those that contain a space: {"/opt/my app/ovrin", "--agent"} becomes "/opt/my app/ovrin"
// --agent.
std::string _quote(const std::vector<std::string>& command) {
    std::vector<std::string> parts;
    for (const auto& a : command) parts.push_back(a.find(' ') == std::string::npos ? a : "\"" + a + "\"");
    return base::join(parts, " ");
}

std::string unit_file(const std::vector<std::string>& command) {
    // ProtectSystem=strict mounts the file system read-only, so a new folder the agent must write
    // to has to be added to ReadWritePaths. The leading "-" there makes systemd skip a path that
    // does not exist instead of failing to start the unit. Likewise, DevicePolicy=closed means a
    // further device needs its own DeviceAllow line.
    return "[Unit]\n"
           "Description=Agente de Ovrin Server\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + _quote(command) + "\n"
           "Restart=always\n"
           "RestartSec=10\n"
           "\n"
           "# The agent needs the network, WireGuard and its own folders, nothing else of the system.\n"
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=-/etc/ovrin -/etc/wireguard -/proc/sys/net/ipv4/ip_forward\n"
           "# wireguard-go's control sockets, shared with wg-quick@ units: kept when we stop.\n"
           "RuntimeDirectory=wireguard\n"
           "RuntimeDirectoryPreserve=yes\n"
           "PrivateTmp=yes\n"
           "PrivateMounts=yes\n"
           "ProtectHome=yes\n"
           "DevicePolicy=closed\n"
           "DeviceAllow=/dev/net/tun rw\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "UMask=0077\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// ProgramArguments is a list with one entry per argument, so the command goes in unquoted, unlike
// in the other two systems.
std::string property_list(const std::vector<std::string>& command) {
    using launchd::Key;
    return launchd::property_list({
        Key{"Label", std::string(LAUNCHD_LABEL)},
        Key{"ProgramArguments", command},
        Key{"RunAtLoad", true},
        Key{"KeepAlive", true},
    });
}

std::string status() {
    switch (base::platform().os) {
        case base::Os::Windows:
            try {
                // The query's exit status is the answer: success means the task exists. A tool
                // that cannot be run counts as disabled.
                return tool({"schtasks", "/query", "/tn", TASK_NAME}).ok() ? ENABLED : DISABLED;
            } catch (const base::ProcessError&) {
                return DISABLED;
            }
        case base::Os::Linux: {
            if (!systemd_running()) return UNSUPPORTED;
            std::error_code ec;
            // Without a unit file the answer is known and systemctl is not started. An error while
            // checking also reads as absent.
            if (!fs::exists(unit_path(), ec)) return DISABLED;
            try {
                return tool({"systemctl", "is-enabled", UNIT_NAME}).ok() ? ENABLED : DISABLED;
            } catch (const base::ProcessError&) {
                return DISABLED;
            }
        }
        case base::Os::Mac: {
            std::error_code ec;
            // Looks only at whether the plist exists; launchctl is not asked whether the job is
            // loaded.
            return fs::exists(plist_path(), ec) ? ENABLED : DISABLED;
        }
        default:
            return UNSUPPORTED;
    }
}

Result enable(std::vector<std::string> command) {
    if (command.empty()) command = agent_command();
    return attempt(ENABLED, [&] {
        // attempt() has already turned away every other system, so the default branch can only be
        // macOS.
        switch (base::platform().os) {
            case base::Os::Windows: enable_windows(command); break;
            case base::Os::Linux: enable_linux(command); break;
            default: enable_mac(command); break;
        }
    });
}

Result disable() {
    // Handled before attempt(), which would answer UNSUPPORTED and leave the old files in place.
    if (base::platform().os == base::Os::Linux && !systemd_running()) {
        // Nothing runs the unit here; one left from a system that booted
        // with systemd goes without asking systemctl, which cannot operate.
        try {
            // Does by hand what systemctl disable would do: the unit goes and so does its
            // enablement link. The link dangles by the time it is removed, which is fine because
            // fs::remove deletes the link itself and does not follow it.
            remove_if_present(unit_path());
            remove_if_present(host_path(WANTS_LINK));
        } catch (const std::exception& e) {
            return {false, FAILED, {{"error", base::first_chars(e.what(), DETAIL_LIMIT)}}};
        }
        return {true, DISABLED, {}};
    }
    return attempt(DISABLED, [] {
        switch (base::platform().os) {
            case base::Os::Windows: disable_windows(); break;
            case base::Os::Linux: disable_linux(); break;
            default: disable_mac(); break;
        }
    });
}

}  // namespace ovrin::shell::autostart
