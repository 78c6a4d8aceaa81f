#include "tandrel/wireguard/files_lock.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "base/files_os.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::wireguard {

namespace {

// One mutex per server .conf, shared by every backend object of the process:
// get_backend hands out a new object on each call.
std::mutex& conf_mutex(const fs::path& server_conf) {
    static std::mutex registry_mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lk(registry_mu);
    auto& m = mutexes[fs::absolute(server_conf).lexically_normal().string()];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

bool all_of(std::string_view s, std::string_view chars) {
    return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// The file a temporary copy of replace_file was for: ".<file>.<process>.<count>.<random>.tmp";
// empty for any other name.
std::string_view copy_target(std::string_view name) {
    if (name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) return {};
    std::string_view rest = name.substr(1, name.size() - 5);
    for (std::string_view digits : {"0123456789abcdef", "0123456789", "0123456789"}) {
        auto dot = rest.rfind('.');
        if (dot == std::string_view::npos || !all_of(rest.substr(dot + 1), digits)) return {};
        rest = rest.substr(0, dot);
    }
    return rest;
}

bool client_file(std::string_view name) { return name == "clients.json" || (name.size() > 5 && name.ends_with(".conf")); }

// A run killed between writing a temporary copy and renaming it leaves the
// copy behind, and it can hold keys (the server's, a client's own). The first
// change of each process removes every such copy, and those of the fixed names
// older versions used: it holds the files lock, so no writer stands between
// the two steps.
void sweep_temp_copies(const fs::path& server_conf, const fs::path& configs_dir) {
    static std::mutex mu;
    static std::set<std::string> swept;
    std::lock_guard lk(mu);
    if (!swept.insert(server_conf.string() + '\n' + configs_dir.string()).second) return;
    fs::path server_tmp = server_conf;
    server_tmp.replace_extension(".conf.tmp");
    base::os::remove_file(server_tmp);
    std::string server_name = server_conf.filename().string();
    fs::path server_dir = server_conf.parent_path().empty() ? fs::path(".") : server_conf.parent_path();
    std::error_code ec;
    for (auto it = fs::directory_iterator(server_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (copy_target(it->path().filename().string()) == server_name) base::os::remove_file(it->path());
    for (auto it = fs::directory_iterator(configs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file == "clients.json.tmp" || (file.size() > 9 && file.ends_with(".conf.tmp")) ||
            client_file(copy_target(file)))
            base::os::remove_file(it->path());
    }
}

}  // namespace

FilesLock::FilesLock(const fs::path& server_conf, const fs::path& configs_dir) : lk_(conf_mutex(server_conf)) {
    fs::path dir = server_conf.parent_path();
    // Without the folder there is no server file either, and nothing to guard.
    if (dir.empty() || fs::is_directory(dir)) {
        file_.emplace(server_conf.string() + ".lock");
        sweep_temp_copies(server_conf, configs_dir);
    }
}

void replace_file(const fs::path& path, const std::string& text, bool secret) {
    try {
        base::write_atomic(path, text, secret ? base::FileMode::Secret : base::FileMode::Normal, base::Flush::No);
    } catch (const std::system_error& e) {
        throw WireGuardError("No se pudo escribir " + path.string() + ": " + std::strerror(e.code().value()));
    }
}

}  // namespace ovrin::tandrel::wireguard
