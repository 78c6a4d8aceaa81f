/*
 * Keeps one systemd drop-in file in step with the configured peer backend. adapt() compares the
 * text built by dropin_text() with the file on disk, writes or removes the file, and reloads
 * systemd only after a change. A repeated run with the same settings therefore touches nothing and
 * returns no lines.
 */
#include "tandrel/system/pivpn_unit.h"

#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/system/server_units.h"

namespace ovrin::tandrel::pivpn_unit {

namespace {

// Blanks, quotes, '%' and ':' have a meaning of their own in a BindPaths value, so the list names
// what is allowed, and bytes outside ASCII are refused too.
bool plain_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == '@';
}

fs::path system_root(const config::Settings& settings) {
    config::ojson root = settings.get({"system", "root"}, "/");
    return root.is_string() ? fs::path(root.get<std::string>()) : fs::path("/");
}

}  // namespace

// With the root set to /tmp/r the result is
// /tmp/r/etc/systemd/system/ovrin-notify.service.d/pivpn.conf, so a pretend root keeps the real
// units untouched.
fs::path dropin_path(const config::Settings& settings) {
    return system_root(settings) / "etc/systemd/system" / (std::string(UNIT) + ".d") / DROPIN;
}

std::string dropin_text(const fs::path& home) {
    // Throws every time, so the code after each check can rely on it having passed.
    auto refuse = [&](const char* why) {
        throw std::invalid_argument("PiVPN's folder " + base::repr(home.string()) + " " + why);
    };
    if (!home.is_absolute()) refuse("is not an absolute path");
    for (char c : home.string())
        if (!plain_path_char(c)) refuse("has characters a unit file cannot carry as they are");
    // Looked for in the path as given, because normalising would hide it: /home/a/../b would turn
    // into /home/b.
    for (const auto& part : home)
        if (part == "..") refuse("climbs out with '..'");
    // Compared in normal form, so that "/." is caught as well as "/".
    if (home.lexically_normal() == home.root_path()) refuse("is the whole file system");
    // /home/./a/ is written as /home/a.
    std::string clean = home.lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // systemd merges repeated CapabilityBoundingSet lines, so these two rights join those the unit
    // already lists. ProtectHome=tmpfs covers the home folders with empty file systems, and
    // BindPaths then brings the one folder back into view, writable.
    return "# Written by \"ovrin setup\": this board's WireGuard belongs to PiVPN, which keeps\n"
           "# its clients in its user's home folder and, as root, writes there and hands the\n"
           "# files to that user. Removed again when the peer backend is not PiVPN.\n"
           "[Service]\n"
           "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE\n"
           "ProtectHome=tmpfs\n"
           // '-': a missing folder must not keep the status channel from starting
           "BindPaths=-" + clean + "\n";
}

std::vector<std::string> adapt(const config::Settings& settings) {
    if (base::is_windows()) return {};
    fs::path file = dropin_path(settings);
    std::vector<std::string> lines;
    bool changed = false;
    try {
        std::error_code ec;
        if (settings.wg_backend() == "pivpn") {
            fs::path home = settings.configs_dir().parent_path();  // PiVPN's user's home
            // Built before the disk is touched: a refused folder throws here, and an earlier
            // drop-in stays as it was.
            std::string text = dropin_text(home);
            auto old = base::read_text(file);
            // A missing file and a differing one are handled alike.
            if (!old || *old != text) {
                fs::create_directories(file.parent_path());
                base::write_atomic(file, text);
                changed = true;
                lines.push_back("Service " + std::string(UNIT) + ": PiVPN's folder " + home.string() +
                                " allowed in its sandbox (" + file.string() + ").");
            }
        } else if (fs::remove(file, ec)) {
            fs::remove(file.parent_path(), ec);  // only when empty: an administrator's drop-ins stay
            changed = true;
            lines.push_back("Service " + std::string(UNIT) + ": PiVPN's additions removed (" + file.string() + ").");
        }
    } catch (const std::exception& e) {
        lines.push_back("WARNING: the service's sandbox could not be adapted to PiVPN: " + std::string(e.what()));
        return lines;
    }
    // systemd keeps using the unit settings it has loaded until a daemon-reload. The reload does
    // not restart a running service.
    if (changed && server_units::systemd_in_charge(settings)) {
        base::RunResult r;
        try {
            r = base::run({"systemctl", "daemon-reload"});
        } catch (const base::ProcessError& e) {
            r.err = e.what();
        }
        if (!r.ok())
            lines.push_back("WARNING: systemctl daemon-reload failed: " + base::log_safe(base::trim(r.err)) +
                            "; run it before starting the service.");
    }
    return lines;
}

}  // namespace ovrin::tandrel::pivpn_unit
