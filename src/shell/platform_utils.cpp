#include "platform_utils.h"

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/platform.h"
#include "base/process_spawn.h"
#include "base/text.h"
#include "i18n.h"
#include "platform_native.h"

extern "C" char** environ;

namespace ovrin::shell::platform_utils {

namespace {

std::mutex args_mu;
std::vector<std::string> recorded_args;
std::string recorded_argv0;

// Passed to the elevated copy so it can open its window on the user's display,
// in the user's language.
constexpr const char* RELAUNCH_ENV[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                        "QT_QPA_PLATFORM", "LANG", "LC_ALL", "HOME", "PATH"};

bool passed_to_elevated_copy(std::string_view name) {
    for (const char* n : RELAUNCH_ENV)
        if (name == n) return true;
    return false;
}

// Inside an AppleScript string literal only the backslash and the double quote
// are special.
std::string applescript_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// PROGRAMDATA in UTF-8 (on Windows std::getenv answers in the ANSI code page).
std::string program_data() {
#ifdef _WIN32
    const wchar_t* v = ::_wgetenv(L"PROGRAMDATA");
    return v ? base::path_utf8(fs::path(v)) : std::string();
#else
    const char* v = std::getenv("PROGRAMDATA");
    return v ? v : "";
#endif
}

}  // namespace

std::string system_name() { return base::platform().system; }

std::string platform_name() {
    switch (base::platform().os) {
        case base::Os::Windows: return "Windows";
        case base::Os::Mac: return "macOS";
        case base::Os::Linux: return "Linux";
        case base::Os::Other: break;
    }
    return base::platform().system;
}

bool is_admin() {
    if (base::is_windows()) return native::windows_user_is_admin();
    return native::effective_user_is_root();
}

void set_arguments(int argc, const char* const* argv) {
    std::lock_guard lk(args_mu);
    recorded_args.clear();
    recorded_argv0 = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) recorded_args.emplace_back(argv[i]);
}

fs::path executable_path() {
    fs::path p = native::executable_path();
    if (!p.empty()) return p;
    std::lock_guard lk(args_mu);
    return fs::path(recorded_argv0);
}

std::vector<std::string> own_command_line() {
    std::vector<std::string> cmd{base::path_utf8(executable_path())};
    std::lock_guard lk(args_mu);
    cmd.insert(cmd.end(), recorded_args.begin(), recorded_args.end());
    return cmd;
}

std::string windows_runas_parameters(const std::vector<std::string>& args) {
    // Each argument in double quotes, escaped the way the C runtime reads a
    // command line back, so that "C:\dir\" or a quote in a value arrive as they left.
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(base::quote_windows_arg(a, true));
    return base::join(quoted, " ");
}

std::string shell_quote(const std::string& word) {
    if (word.empty()) return "''";
    bool plain = true;
    for (char c : word) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
        if (!safe) plain = false;
    }
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

std::vector<std::string> macos_relaunch_argv(const std::vector<std::string>& command_line) {
    std::vector<std::string> words;
    for (const auto& w : command_line) words.push_back(shell_quote(w));
    std::string script =
        "do shell script \"" + applescript_escape(base::join(words, " ")) + "\" with administrator privileges";
    return {"osascript", "-e", script};
}

std::vector<std::string> linux_relaunch_argv(const std::string& pkexec, const std::vector<std::string>& command_line) {
    std::vector<std::string> argv{pkexec, "env"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;  // unset or empty
        if (passed_to_elevated_copy(entry.substr(0, eq))) argv.emplace_back(entry);
    }
    argv.insert(argv.end(), command_line.begin(), command_line.end());
    return argv;
}

bool started_and_alive(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    return native::spawn_and_watch(argv, wait);
}

bool relaunch_elevated(std::chrono::milliseconds alive_wait) {
    std::vector<std::string> cmd = own_command_line();
    try {
        switch (base::platform().os) {
            case base::Os::Windows:
                return native::windows_shell_runas(cmd[0],
                                                   windows_runas_parameters({cmd.begin() + 1, cmd.end()}));
            case base::Os::Mac:
                return started_and_alive(macos_relaunch_argv(cmd), alive_wait);
            case base::Os::Linux: {
                std::string pkexec = base::which("pkexec");
                if (pkexec.empty()) return false;
                return started_and_alive(linux_relaunch_argv(pkexec, cmd), alive_wait);
            }
            case base::Os::Other: break;
        }
    } catch (const std::exception&) {
        // The tool could not be started: the caller goes on without rights.
    }
    return false;
}

std::string elevation_hint() {
    if (base::is_windows()) return i18n::t("platform.elevation_windows");
    if (base::is_mac()) return i18n::t("platform.elevation_macos");
    return i18n::t("platform.elevation_linux");
}

fs::path default_data_dir() {
    switch (base::platform().os) {
        case base::Os::Windows: {
            // An empty PROGRAMDATA would make the folder relative to wherever we were started.
            std::string env = program_data();
            std::string root = !env.empty() ? env : "C:\\ProgramData";
            if (root.back() != '\\' && root.back() != '/') root += '\\';
            return base::utf8_path(root + "Ovrin");
        }
        case base::Os::Mac: return fs::path("/Library/Application Support/Ovrin");
        default: return fs::path("/etc/ovrin");
    }
}

void restrict_dir_to_admins(const fs::path& dir) {
    if (base::is_windows()) {
        try {
            // Administrators (S-1-5-32-544) and LocalSystem (S-1-5-18) only, inherited by everything inside.
            run_quiet({"icacls", dir.string(), "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                       "*S-1-5-18:(OI)(CI)F"});
        } catch (const std::exception&) {
        }
        return;
    }
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

unsigned long no_window_flags() { return base::is_windows() ? NO_WINDOW_FLAG : 0; }

base::RunResult run_quiet(base::Command cmd) { return base::run(cmd); }

base::RunResult run_quiet(std::vector<std::string> argv) {
    base::Command cmd;
    cmd.argv = std::move(argv);
    return base::run(cmd);
}

}  // namespace ovrin::shell::platform_utils
