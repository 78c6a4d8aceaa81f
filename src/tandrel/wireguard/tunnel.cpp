/*
 * Brings a WireGuard tunnel up and down with the platform's own tools and reports its state. Each
 * action finds its tool, runs it through run_tool and, on Windows, polls with wait_for because the
 * tunnel service changes state some time after the command returns. On macOS the tunnel's name
 * differs from its interface's, so queries and route changes translate it with real_interface
 * first. State questions answer false or an empty Handshake when the tool is missing or cannot
 * run, whereas up throws and down only logs.
 */
#include "tandrel/wireguard/tunnel.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/file_info.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/sockets.h"
#include "base/text.h"
#include "tandrel/settings/config.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::wireguard::tunnel {

namespace {

base::Logger log() { return base::logger("tandrel.wireguard.tunnel"); }

std::optional<fs::path> find_tool(const std::string& name) {
    std::vector<fs::path> extra;
    if (base::is_windows()) extra = wg_windows_dirs();
    else if (base::is_mac()) extra = BREW_DIRS;
    return config::find_executable(name, extra);
}

// With strict a non-zero exit becomes a TunnelError quoting the tool's output; without it the
// caller has to look at the result. A ProcessError from base::run passes through in both cases.
base::RunResult run_tool(const std::vector<std::string>& argv, bool strict) {
    base::Command cmd;
    cmd.argv = argv;
    if (base::is_mac()) {
        // wg-quick must find wg and wireguard-go, which Homebrew keeps off the
        // default PATH of a daemon.
        std::vector<std::string> dirs;
        // The extra folders come before the inherited PATH, which is kept so that the system's own
        // tools are still found.
        for (const auto& d : BREW_DIRS) dirs.push_back(d.string());
        const char* inherited = std::getenv("PATH");
        cmd.env["PATH"] = base::join(dirs, ":") + ":" + (inherited ? inherited : "");
    }
    base::RunResult r = base::run(cmd);
    if (strict && !r.ok()) {
        throw TunnelError(base::join(argv, " ") + ": " + base::trim(r.err.empty() ? r.out : r.err));
    }
    return r;
}

// wireguard-go keeps its control sockets in one folder for the whole machine,
// while its interfaces live in a network namespace. A socket whose interface is
// not in ours belongs to a tunnel of another namespace (a container, another
// instance), and `wg` would answer from it as if it were ours.
bool foreign_socket(const std::string& real_name) {
    // Both halves are needed: a socket alone may be another namespace's, and a missing interface
    // alone just means the tunnel is down.
    return uapi_listening(real_name) && !base::interface_exists(real_name);
}

int64_t to_int(const std::string& s) {
    return base::whole_number<int64_t>(s).value_or(0);
}

std::string windows_service(const std::string& name) { return "WireGuardTunnel$" + name; }

bool service_exists(const std::string& name) { return run_tool({"sc", "query", windows_service(name)}, false).ok(); }

// Adds or deletes one route per entry of the comma-separated list, on macOS only. A failure is
// logged and the loop goes on, so one bad entry does not cost the others their routes. Blank
// pieces are skipped: "A, ,B" runs the tool twice.
void routes(const char* op, const std::string& name, const std::string& allowed_ips) {
    if (!base::is_mac() || base::trim(allowed_ips).empty()) return;
    auto tool = find_tool("route");
    std::string route = tool ? tool->string() : "/sbin/route";
    std::string iface = real_interface(name);
    for (const auto& piece : base::split(allowed_ips, ',')) {
        std::string dest = base::trim(piece);
        if (dest.empty()) continue;
        // A colon occurs only in IPv6 destinations, and route must be told the family.
        const char* family = dest.find(':') != std::string::npos ? "-inet6" : "-inet";
        base::RunResult r;
        try {
            r = run_tool({route, "-q", "-n", op, family, dest, "-interface", iface}, false);
        } catch (const std::exception& e) {
            log()->warn("could not {} route for {} via {}: {}", op, dest, iface, e.what());
            continue;
        }
        if (r.ok()) {
            log()->info("route {}: {} via {}", op, dest, iface);
            continue;
        }
        std::string out = base::trim(r.err.empty() ? r.out : r.err);
        std::string low = base::lower(out);
        // Adding a route that is there or deleting one that is gone leaves the table as wanted, so
        // these replies are no warning. The text is lowered first to match whatever the capitals.
        if (low.find("exists") != std::string::npos || low.find("not in table") != std::string::npos)
            log()->debug("route {}: {} already in the expected state ({})", op, dest, out);
        else
            log()->warn("could not {} route for {} via {}: {}", op, dest, iface, out);
    }
}

}  // namespace

const std::vector<fs::path> BREW_DIRS{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};

nlohmann::ordered_json Handshake::to_json() const {
    nlohmann::ordered_json j;
    j["online"] = online;
    // Without a readable dump the other values are mere defaults, so they are left out and only
    // "online" is written.
    if (!readable) return j;
    j["last_handshake"] = last_handshake;
    j["endpoint"] = endpoint ? nlohmann::ordered_json(*endpoint) : nlohmann::ordered_json(nullptr);
    j["rx"] = rx;
    j["tx"] = tx;
    return j;
}

// On macOS wg-quick notes the interface it was given in a file: for wg0, "wg0.name" may hold
// "utun4", and that is returned without its line break. Elsewhere, or when the file is missing,
// unreadable or blank, the name itself is returned.
std::string real_interface(const std::string& name, const fs::path& run_dir) {
    if (!base::is_mac()) return name;
    fs::path file = run_dir / (name + ".name");
    const base::FileText read = base::read_file_text(file);
    if (!read.text) {
        // A missing file or folder is normal while the tunnel is down, so only other errors are
        // logged.
        if (read.error != std::errc::no_such_file_or_directory && read.error != std::errc::not_a_directory) {
            log()->warn("could not read {} ({}): without administrator privileges the tunnel cannot be managed, "
                        "and new clients will not connect until the server is restarted",
                        file.string(), read.error.message());
        }
        return name;
    }
    const std::string text = base::trim(*read.text);
    return text.empty() ? name : text;
}

std::string real_interface(const std::string& name) { return real_interface(name, "/var/run/wireguard"); }

void add_routes(const std::string& name, const std::string& allowed_ips) { routes("add", name, allowed_ips); }
void del_routes(const std::string& name, const std::string& allowed_ips) { routes("delete", name, allowed_ips); }

bool uapi_listening(const std::string& real_name) {
    // The name becomes part of a path, so one with a slash is refused: it could point outside the
    // socket folder.
    if (base::is_windows() || real_name.empty() || real_name.find('/') != std::string::npos) return false;
    return base::local_socket_listening("/var/run/wireguard/" + real_name + ".sock");
}

bool is_up(const std::string& name) {
    auto wg = find_tool("wg");
    if (!wg) return false;
    std::string iface = real_interface(name);
    // A listening socket proves only that some namespace has this tunnel, so the interface
    // decides. Without a socket, as with a kernel tunnel, `wg show` is asked instead.
    if (uapi_listening(iface)) return base::interface_exists(iface);
    try {
        return run_tool({wg->string(), "show", iface}, false).ok();
    } catch (const base::ProcessError&) {
        return false;
    }
}

// Reads only the first peer, on the second line; the first line describes the interface. A text
// with no such line or fewer than 8 fields returns with readable still unset, which differs from a
// peer that has never shaken hands.
Handshake handshake_from_dump(const std::string& dump, int64_t now) {
    Handshake h;
    auto lines = base::split_lines(dump);
    if (lines.size() < 2) return h;
    auto f = base::split(lines[1], '\t');
    if (f.size() < 8) return h;
    h.readable = true;
    if (f[2] != "(none)" && !f[2].empty()) h.endpoint = f[2];
    h.last_handshake = to_int(f[4]);
    h.rx = to_int(f[5]);
    h.tx = to_int(f[6]);
    // A time of 0 means no handshake yet and must be ruled out by itself. The limit is exclusive:
    // an age equal to it is already offline.
    h.online = h.last_handshake != 0 && now - h.last_handshake < HANDSHAKE_ONLINE_SECONDS;
    return h;
}

Handshake handshake(const std::string& name) {
    auto wg = find_tool("wg");
    if (!wg) return {};
    std::string iface = real_interface(name);
    // Checked before running wg, which would otherwise report another namespace's peer as this
    // tunnel's.
    if (foreign_socket(iface)) return {};
    base::RunResult r;
    try {
        r = run_tool({wg->string(), "show", iface, "dump"}, false);
    } catch (const base::ProcessError&) {
        return {};
    }
    if (!r.ok()) return {};
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return handshake_from_dump(r.out, now.count());
}

void up(const fs::path& conf_path, const std::string& name) {
    if (!fs::exists(conf_path)) throw TunnelError("no existe " + conf_path.string());
    if (base::is_windows()) {
        // WireGuard for Windows names the tunnel after the file; check before
        // touching anything.
        if (conf_path.stem().string() != name) throw TunnelError("el fichero debe llamarse " + name + ".conf");
    }
    // Makes a repeated call harmless, but also means that a changed file is not applied to a
    // running tunnel; restart is for that.
    if (is_up(name)) return;
    if (base::is_windows()) {
        auto wireguard = find_tool("wireguard");
        if (!wireguard) throw TunnelError("WireGuard for Windows no está instalado.");
        run_tool({wireguard->string(), "/installtunnelservice", conf_path.string()}, true);
        // The install command returns before the interface exists. This wait is not soft, so a
        // tunnel still missing after 15 seconds ends in a TunnelError.
        wait_for([&] { return is_up(name); }, 15, "que " + name + " levante", false);
        return;
    }
    auto wg_quick = find_tool("wg-quick");
    if (!wg_quick) throw TunnelError("wg-quick no está instalado (wireguard-tools).");
    run_tool({wg_quick->string(), "up", conf_path.string()}, true);
}

// Failures do not reach the caller: a missing tool returns quietly, a non-zero exit is ignored and
// exceptions are logged. That lets restart go on to up, whose errors do get through.
void down(const std::string& name, const std::optional<fs::path>& conf_path) {
    try {
        if (base::is_windows()) {
            auto wireguard = find_tool("wireguard");
            if (!wireguard) return;
            run_tool({wireguard->string(), "/uninstalltunnelservice", name}, false);
            // The service stays "marked for deletion" for a few seconds, and an
            // install during that time fails silently: wait until sc no longer
            // knows it.
            wait_for([&] { return !service_exists(name); }, 20, "que se borre el servicio de " + name, true);
            return;
        }
        auto wg_quick = find_tool("wg-quick");
        if (!wg_quick) return;
        // wg-quick takes either a file or a bare interface name, which it looks up in its own
        // configuration folder; the path is needed for a file kept elsewhere.
        run_tool({wg_quick->string(), "down", conf_path ? conf_path->string() : name}, false);
    } catch (const std::exception& e) {
        log()->warn("could not bring {} down: {}", name, e.what());
    }
}

void restart(const fs::path& conf_path, const std::string& name) {
    // Has to come first, since up returns at once while the tunnel is running.
    down(name, conf_path);
    up(conf_path, name);
}

// Tests the condition, then sleeps, until it holds or the time is over. A timeout gives a warning
// and false when soft, else a TunnelError. With 0 seconds the condition is not tested at all, and
// the last sleep can run past the deadline by about one poll interval.
bool wait_for(const std::function<bool()>& condition, double seconds, const std::string& description, bool soft,
              double poll_seconds) {
    using clock = std::chrono::steady_clock;
    // The steady clock keeps the wait its proper length when the system time is changed.
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (clock::now() < deadline) {
        bool ok = false;
        try {
            ok = condition();
        } catch (const std::exception&) {
            // An exception counts as "not yet", so a query that fails while the service is still
            // changing is tried again.
            ok = false;
        }
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
    }
    if (soft) {
        log()->warn("timed out waiting for {}; continuing", description);
        return false;
    }
    throw TunnelError("se agotó la espera de " + description);
}

}  // namespace ovrin::tandrel::wireguard::tunnel
