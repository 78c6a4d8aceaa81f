#include "tandrel/wireguard/base.h"

#include <cstdio>
#include <ctime>

#include "base/calendar.h"
#include "base/text.h"
#include "tandrel/wireguard/native.h"
#include "tandrel/wireguard/pivpn.h"

namespace ovrin::tandrel::wireguard {

namespace {

// Throws std::logic_error, not WireGuardError, so a handler for backend failures does not catch a
// missing override. [[noreturn]] lets the value-returning stubs below end without a return.
[[noreturn]] void not_implemented(const char* op) {
    throw std::logic_error(std::string("WireGuardBackend::") + op + " is not implemented");
}

}  // namespace

std::string local_date(int days_from_today) {
    std::time_t t = std::time(nullptr);
    std::tm tm = base::local_calendar(t);
    tm.tm_mday += days_from_today;
    tm.tm_hour = 12;  // away from midnight, so a DST change cannot move the day
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

ojson ClientRecord::to_json() const {
    ojson j;
    j["name"] = name;
    j["public_key"] = public_key;
    j["address"] = address;
    j["created"] = created;
    j["expires"] = expires ? ojson(*expires) : ojson(nullptr);
    j["conf_path"] = conf_path ? ojson(conf_path->string()) : ojson(nullptr);
    j["extra"] = extra;
    return j;
}

WireGuardBackend::WireGuardBackend(std::string interface_name) : interface_(std::move(interface_name)) {}

std::optional<std::string> WireGuardBackend::client_endpoint_override() const {
    // Returns a copy made under the lock, so another thread can replace the override without
    // disturbing the caller. Each call locks separately: endpoint and MTU read in turn are not one
    // snapshot.
    std::lock_guard lk(overrides_mu_);
    return endpoint_override_;
}

void WireGuardBackend::set_client_endpoint_override(std::optional<std::string> endpoint) {
    std::lock_guard lk(overrides_mu_);
    endpoint_override_ = std::move(endpoint);
}

std::optional<int> WireGuardBackend::client_mtu_override() const {
    std::lock_guard lk(overrides_mu_);
    return mtu_override_;
}

void WireGuardBackend::set_client_mtu_override(std::optional<int> mtu) {
    std::lock_guard lk(overrides_mu_);
    mtu_override_ = mtu;
}

ClientRecord WireGuardBackend::add_client(const std::string&, int, const ojson&) { not_implemented("add_client"); }
bool WireGuardBackend::remove_client(const std::string&) { not_implemented("remove_client"); }
fs::path WireGuardBackend::client_conf_path(const std::string&) const { not_implemented("client_conf_path"); }
std::vector<std::string> WireGuardBackend::list_clients() const { not_implemented("list_clients"); }
ojson WireGuardBackend::connected_clients() { not_implemented("connected_clients"); }
bool WireGuardBackend::is_running() const { not_implemented("is_running"); }

fs::path WireGuardBackend::conf_path_in(const fs::path& dir, const std::string& name) {
    // The test looks at the whole name: `a..b` passes and gives `a..b.conf`, while `a/b` is
    // refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        throw WireGuardError("Nombre de cliente no valido: " + base::repr(name));
    }
    return dir / (name + ".conf");
}

std::shared_ptr<WireGuardBackend> get_backend(const config::Settings& settings) {
    std::string kind = settings.wg_backend();
    if (kind == "native") return std::make_shared<NativeBackend>(settings);
    if (kind == "pivpn") return std::make_shared<PiVPNBackend>(settings);
    throw WireGuardError("Backend WireGuard desconocido: " + kind);
}

}  // namespace ovrin::tandrel::wireguard
