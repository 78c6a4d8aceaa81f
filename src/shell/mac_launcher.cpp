#include "mac_launcher.h"

#include <plist/plist.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "host_paths.h"

namespace ovrin::shell::mac_launcher {

namespace {

constexpr std::chrono::seconds UNINSTALL_LIMIT{120};

base::Logger log() { return base::logger("mac_launcher"); }

fs::path script_source() { return app_path() / "Contents" / "Resources" / NAME; }

// The script holds every placeholder inside single quotes, so a value with
// quotes, `$` or backquotes stays data when the script runs as root.
std::string shell_single_quoted_body(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string render(std::string text, const LauncherConfig& cfg) {
    const std::pair<const char*, std::string> values[] = {
        {"@APP_PATH@", app_path().string()},
        {"@DATA_DIR@", cfg.data_dir.string()},
        {"@BASE_URL@", strip_trailing_slashes(cfg.backend_base_url)},
        {"@REFRESH_ENDPOINT@", cfg.refresh_endpoint},
        {"@UNREGISTER_ENDPOINT@", cfg.unregister_endpoint},
    };
    for (const auto& [key, value] : values) replace_all(text, key, shell_single_quoted_body(value));
    return text;
}

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist read_plist(const fs::path& path) {
    auto text = base::read_text(path);
    if (!text || text->empty()) return nullptr;
    plist_t root = nullptr;
#ifdef OVRIN_PLIST_FROM_MEMORY_FORMAT
    plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root, nullptr);
#else
    plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root);
#endif
    Plist p(root);
    if (!p || plist_get_node_type(root) != PLIST_DICT) return nullptr;
    return p;
}

std::vector<std::string> string_array(plist_t node) {
    std::vector<std::string> out;
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) return out;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (plist_get_node_type(item) != PLIST_STRING) return {};
        char* s = nullptr;
        plist_get_string_val(item, &s);
        out.emplace_back(s ? s : "");
        free(s);
    }
    return out;
}

std::string to_xml(plist_t root) {
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    if (!xml) throw std::runtime_error("property list could not be written as XML");
    std::string out(xml, len);
    free(xml);  // libplist allocates with malloc (newer versions dropped plist_to_xml_free)
    return out;
}

void launchctl(const std::string& verb_and_flags, const fs::path& plist) {
    std::vector<std::string> argv = {"launchctl"};
    for (auto& part : base::split(verb_and_flags, ' ')) argv.push_back(part);
    argv.push_back(plist.string());
    base::run(argv, std::chrono::seconds(60));  // launchd's answer is not looked at
}

void migrate_one(const Daemon& daemon, const LauncherConfig& cfg) {
    fs::path path = host_path(LAUNCHD_DIR) / (std::string(daemon.label) + ".plist");
    Plist root = read_plist(path);
    if (!root) return;
    std::vector<std::string> args = string_array(plist_dict_get_item(root.get(), "ProgramArguments"));
    if (args.empty() || fs::path(args.front()).filename() == NAME) return;
    std::vector<std::string> wrapped = wrap(args, cfg);
    if (wrapped == args) return;
    try {
        if (daemon.reload) launchctl("unload", path);
        plist_t array = plist_new_array();
        for (const auto& a : wrapped) plist_array_append_item(array, plist_new_string(a.c_str()));
        plist_dict_set_item(root.get(), "ProgramArguments", array);
        base::write_atomic(path, to_xml(root.get()));
        fs::permissions(path, fs::perms(0644));
        if (daemon.reload) launchctl("load -w", path);
        log()->info("{} pasa por {}", daemon.label, NAME);
    } catch (const std::exception& e) {
        log()->warn("no se pudo actualizar {}: {}", path.string(), e.what());
    }
}

}  // namespace

LauncherConfig launcher_config(const Config& config) {
    return {config.data_dir(), config.backend_base_url(), config.refresh_endpoint(), config.unregister_endpoint()};
}

LauncherConfig default_config() { return launcher_config(Config()); }

fs::path app_path() {
    std::error_code ec;
    fs::path exe = executable_path();
    fs::path resolved = fs::weakly_canonical(exe, ec);
    if (ec) resolved = exe;
    return resolved.parent_path().parent_path().parent_path();
}

std::optional<fs::path> bundle_contents() {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executable_path(), ec);
    if (ec || exe.parent_path().filename() != "MacOS" || exe.parent_path().parent_path().filename() != "Contents")
        return std::nullopt;
    return exe.parent_path().parent_path();
}

bool available() {
    if (!base::is_mac() || !bundle_contents()) return false;
    std::error_code ec;
    return fs::is_regular_file(script_source(), ec);
}

std::optional<fs::path> install(const LauncherConfig& cfg) {
    if (!available()) return std::nullopt;
    fs::path dest = cfg.data_dir / NAME;
    try {
        auto source = base::read_text(script_source());
        if (!source) throw std::runtime_error("cannot read " + script_source().string());
        fs::create_directories(cfg.data_dir);
        base::write_atomic(dest, render(*source, cfg));
        fs::permissions(dest, fs::perms(0755));
        return dest;
    } catch (const std::exception& e) {
        log()->warn("no se pudo instalar {}: {}", dest.string(), e.what());
        return std::nullopt;
    }
}

std::vector<std::string> wrap(const std::vector<std::string>& command, const LauncherConfig& cfg) {
    auto script = install(cfg);
    if (!script) return command;
    std::vector<std::string> out = {script->string(), "run", "--"};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

std::pair<bool, std::string> uninstall(const LauncherConfig& cfg) {
    auto script = install(cfg);
    if (!script) return {false, NAME};
    base::Command cmd;
    cmd.argv = {script->string(), "uninstall"};
    cmd.timeout = UNINSTALL_LIMIT;
    try {
        base::RunResult r = base::run(cmd);
        if (r.timed_out)
            return {false, "Command " + base::repr(base::join(cmd.argv, " ")) + " timed out after " +
                               std::to_string(UNINSTALL_LIMIT.count()) + " seconds"};
        std::string detail = base::trim(r.err);
        if (detail.empty()) detail = base::trim(r.out);
        return {r.code == 0, detail};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

void migrate(const LauncherConfig& cfg) {
    if (!available()) return;
    for (const Daemon& d : DAEMONS) migrate_one(d, cfg);
}

std::optional<fs::path> install() { return install(default_config()); }
std::vector<std::string> wrap(const std::vector<std::string>& command) { return wrap(command, default_config()); }
std::pair<bool, std::string> uninstall() { return uninstall(default_config()); }
void migrate() { migrate(default_config()); }

}  // namespace ovrin::shell::mac_launcher

