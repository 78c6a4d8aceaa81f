/*
 * Manages WireGuard clients by running the pivpn command and looking at the client folder. Changes
 * go through pivpn(), which turns a failed start or a non-zero exit into a WireGuardError, while
 * the status queries answer with an empty text or false when their command cannot run. Adding a
 * client first writes the two hand-over files and then runs the command, all under one lock.
 * Listing reads only the folder and runs nothing.
 */
#include "tandrel/wireguard/pivpn.h"

#include <algorithm>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/text.h"
#include "tandrel/wireguard/native.h"

namespace ovrin::tandrel::wireguard {

namespace {

// Creating a client with PiVPN takes key generation and a rewrite of its own
// files; give it time on a slow board.
constexpr std::chrono::seconds PIVPN_TIMEOUT{120};

// One mutex for the whole process, since separate backend objects may write the same hand-over
// files.
std::mutex& handover_mutex() {
    static std::mutex mu;
    return mu;
}

void check_name(const std::string& name) {
    if (!valid_pivpn_name(name)) throw WireGuardError("Nombre de cliente no valido: " + base::repr(name));
}

void write_handover(const fs::path& path, const std::string& line) {
    try {
        base::write_atomic(path, line + "\n");
    } catch (const std::exception& e) {
        throw WireGuardError("No se pudo escribir " + path.string() + ": " + e.what());
    }
}

}  // namespace

bool valid_pivpn_name(const std::string& name) { return valid_client_name(name) && name.front() != '-'; }

// The base class reads the settings before they are moved from; after that only settings_ is used.
// configs_dir_ and home_ each build on the member before, so the declaration order in the class
// must stay.
PiVPNBackend::PiVPNBackend(config::Settings settings, bool as_root)
    : WireGuardBackend(settings.wg_interface()),
      settings_(std::move(settings)),
      configs_dir_(settings_.configs_dir()),
      home_(configs_dir_.parent_path()),
      as_root_(as_root) {}

bool PiVPNBackend::running_as_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

std::vector<std::string> PiVPNBackend::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (!as_root_) argv.push_back("sudo");
    argv.push_back("pivpn");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

base::RunResult PiVPNBackend::pivpn(const std::vector<std::string>& args) const {
    base::Command cmd;
    cmd.argv = command(args);
    cmd.timeout = PIVPN_TIMEOUT;
    base::RunResult r;
    try {
        r = base::run(cmd);
    } catch (const base::ProcessError& e) {
        throw WireGuardError(base::join(cmd.argv, " ") + " fallo: " + e.what());
    }
    if (r.ok()) return r;
    // The error stream is quoted first, and standard output only when that is blank.
    std::string said = base::trim(r.err);
    if (said.empty()) said = base::trim(r.out);
    throw WireGuardError(base::join(cmd.argv, " ") + " fallo (" + std::to_string(r.code) + "): " + said);
}

ClientRecord PiVPNBackend::add_client(const std::string& name, int days, const ojson&) {
    check_name(name);
    ClientRecord rec;
    rec.name = name;
    rec.conf_path = client_conf_path(name);
    {
        // Held until the command has ended: a second add that wrote its files earlier could have
        // its name or days used for this client.
        std::lock_guard lk(handover_mutex());
        write_handover(home_ / NAME_FILE, name);
        write_handover(home_ / DAYS_FILE, std::to_string(days));
        pivpn({"wg", "add"});
    }
    // Both dates are computed here from the local day, not read back from PiVPN; with 0 days they
    // are equal.
    rec.created = local_date(0);
    rec.expires = local_date(days);
    return rec;
}

bool PiVPNBackend::remove_client(const std::string& name) {
    check_name(name);
    pivpn({"wg", "-r", "-y", name});
    return true;
}

fs::path PiVPNBackend::client_conf_path(const std::string& name) const { return conf_path_in(configs_dir_, name); }

std::vector<std::string> PiVPNBackend::list_clients() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code overloads keep a missing folder from throwing: the loop then does not run and
    // the list is empty.
    for (fs::directory_iterator it(configs_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".conf" && it->is_regular_file(ec)) names.push_back(p.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ojson PiVPNBackend::connected_clients() {
    base::Command cmd;
    cmd.argv = command({"wg", "-c"});
    cmd.timeout = PIVPN_TIMEOUT;
    try {
        return base::run(cmd).out;
    } catch (const base::ProcessError&) {
        return "";
    }
}

bool PiVPNBackend::is_running() const {
    try {
        return base::run({"wg", "show", interface()}).ok();
    } catch (const base::ProcessError&) {
        return false;
    }
}

}  // namespace ovrin::tandrel::wireguard
