#include "tandrel/relay/relay.h"

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/system/server_units.h"
#include "tandrel/system/servidor_linux.h"
#include "tandrel/wireguard/keys.h"
#include "tandrel/wireguard/tunnel.h"

#include <openssl/evp.h>

#include <charconv>
#include <regex>

namespace ovrin::tandrel::relay {

namespace tunnel = wireguard::tunnel;

namespace {

base::Logger log() { return base::logger("tandrel.relay"); }

// The running systemd unit that holds the server interface, if any. A server
// restarted by its unit keeps its WireGuard process (wireguard-go) in that
// unit; one restarted with wg-quick from here would land in the agent's own
// unit and die at the agent's next restart or upgrade.
std::optional<std::string> server_unit(const config::Settings& settings, const fs::path& conf,
                                       const std::string& interface) {
    auto unit = servidor_linux::unidad_tunel(settings);
    if (!unit || *unit != "wg-quick@" + interface) return std::nullopt;
    if (conf.lexically_normal() != settings.server_conf().lexically_normal()) return std::nullopt;
    if (!server_units::systemd_in_charge(settings)) return std::nullopt;
    try {
        if (!base::run({"systemctl", "is-active", "--quiet", *unit}).ok()) return std::nullopt;
    } catch (const base::ProcessError&) {
        return std::nullopt;
    }
    return unit;
}

void restart_unit(const std::string& unit) {
    base::Command cmd;
    cmd.argv = {"systemctl", "restart", unit};
    cmd.timeout = std::chrono::seconds(90);
    base::RunResult r;
    try {
        r = base::run(cmd);
    } catch (const base::ProcessError& e) {
        throw tunnel::TunnelError("systemctl restart " + unit + ": " + e.what());
    }
    if (!r.ok()) {
        std::string said = base::trim(r.err.empty() ? r.out : r.err);
        throw tunnel::TunnelError("systemctl restart " + unit + ": " + said);
    }
}

std::optional<std::string> read_trimmed(const fs::path& p) {
    auto t = base::read_text(p);
    if (!t) return std::nullopt;
    return base::trim(*t);
}

}  // namespace

TunnelOps TunnelOps::real() {
    return TunnelOps{
        [](const fs::path& conf, const std::string& name) { tunnel::up(conf, name); },
        [](const std::string& name, const std::optional<fs::path>& conf) { tunnel::down(name, conf); },
        [](const fs::path& conf, const std::string& name) { tunnel::restart(conf, name); },
        [](const std::string& name) { return tunnel::is_up(name); },
        [](const std::string& name) { return tunnel::handshake(name).to_json(); },
    };
}

int int_member(const ojson& info, const char* key, int dflt) {
    if (!info.is_object() || !info.contains(key)) return dflt;
    const ojson& v = info[key];
    // MTUs: anything outside what an interface can carry falls back to the default.
    constexpr double MAX = 65535;
    if (v.is_number()) {
        double d = v.get<double>();
        return d >= 1 && d <= MAX ? static_cast<int>(d) : dflt;
    }
    if (v.is_string()) {
        std::string s = base::trim(v.get<std::string>());
        int n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && n >= 1 && n <= MAX) return n;
    }
    return dflt;
}

std::string fingerprint(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len && out.size() < 32; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// ---- server MTU line -------------------------------------------------------

namespace {

const std::regex& marked_re() {
    static const std::regex re(
        R"(^[ \t]*mtu[ \t]*=[ \t]*([0-9]+)[ \t]*#[ \t]*ovrin-relay([ \t]+\([ \t]*antes:[ \t]*([0-9]+)[ \t]*\))?[ \t]*$)",
        std::regex::icase);
    return re;
}
const std::regex& user_mtu_re() {
    static const std::regex re(R"(^[ \t]*mtu[ \t]*=[ \t]*([0-9]*).*$)", std::regex::icase);
    return re;
}
const std::regex& listen_port_re() {
    static const std::regex re(R"(^[ \t]*listenport[ \t]*=.*$)", std::regex::icase);
    return re;
}
const std::regex& interface_re() {
    static const std::regex re(R"(^[ \t]*\[[ \t]*interface[ \t]*\][ \t]*$)", std::regex::icase);
    return re;
}

struct Lines {
    std::vector<std::string> lines;  // without line ends
    std::string eol = "\n";
    bool final_eol = false;

    explicit Lines(const std::string& text) {
        if (text.find("\r\n") != std::string::npos) eol = "\r\n";
        lines = base::split(text, '\n');
        final_eol = !lines.empty() && lines.back().empty();
        if (final_eol) lines.pop_back();
        for (auto& l : lines)
            if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    std::string text() const {
        std::string out = base::join(lines, eol);
        if (final_eol || lines.empty()) out += eol;
        return out;
    }
    int find(const std::regex& re) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (std::regex_match(lines[i], re)) return static_cast<int>(i);
        return -1;
    }
};

}  // namespace

std::optional<std::string> rewrite_server_mtu(const std::string& text, std::optional<int> mtu) {
    Lines doc(text);
    int marked = doc.find(marked_re());
    std::optional<std::string> remembered;
    std::optional<int> marked_value;
    if (marked >= 0) {
        std::smatch m;
        std::regex_match(doc.lines[marked], m, marked_re());
        // Digits only, but possibly more than an int holds: such a value never equals ours.
        std::string digits = m[1].str();
        int n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) marked_value = n;
        if (m[3].matched) remembered = m[3].str();
    }

    if (!mtu) {
        if (marked < 0) return std::nullopt;
        if (remembered) doc.lines[marked] = "MTU = " + *remembered;
        else doc.lines.erase(doc.lines.begin() + marked);
        return doc.text();
    }

    if (marked >= 0 && marked_value == *mtu) return std::nullopt;
    int user = -1;
    std::optional<std::string> earlier = remembered;
    if (marked < 0) {
        user = doc.find(user_mtu_re());
        if (user >= 0) {
            std::smatch m;
            std::regex_match(doc.lines[user], m, user_mtu_re());
            if (m[1].length() > 0) earlier = m[1].str();
        }
    }
    std::string line = "MTU = " + std::to_string(*mtu) + "  # " + MTU_MARK;
    if (earlier) line += " (antes: " + *earlier + ")";
    if (marked >= 0) doc.lines[marked] = line;
    else if (user >= 0) doc.lines[user] = line;
    else {
        int at = doc.find(listen_port_re());
        if (at < 0) at = doc.find(interface_re());
        if (at < 0) return std::nullopt;  // no [Interface] section to hold it
        doc.lines.insert(doc.lines.begin() + at + 1, line);
    }
    return doc.text();
}

// ---- RelayTunnel -----------------------------------------------------------

RelayTunnel::RelayTunnel(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                         TunnelOps ops)
    : settings_(std::move(settings)), backend_(std::move(backend)), ops_(std::move(ops)) {}

fs::path RelayTunnel::key_path() const { return settings_.data_dir() / KEY_FILE; }
fs::path RelayTunnel::owner_path() const { return settings_.data_dir() / OWNER_FILE; }
fs::path RelayTunnel::conf_path() const { return settings_.data_dir() / (std::string(INTERFACE) + ".conf"); }

std::string RelayTunnel::private_key() {
    auto key = read_trimmed(key_path());
    if (key && !key->empty()) return *key;
    std::string fresh = wireguard::genkey();
    fs::create_directories(key_path().parent_path());
    base::write_secret(key_path(), fresh + "\n");
    log()->info("relay tunnel key generated at {}", key_path().string());
    return fresh;
}

std::string RelayTunnel::public_key() { return wireguard::pubkey(private_key()); }

bool RelayTunnel::ensure_key_for(const std::string& owner) {
    if (owner.empty()) return false;
    std::string fp = fingerprint(owner);
    std::optional<std::string> recorded;
    std::error_code ec;
    if (fs::exists(owner_path(), ec)) {
        recorded = read_trimmed(owner_path());
        if (!recorded) log()->warn("could not read {}", owner_path().string());
    }
    bool discarded = false;
    if (recorded != fp && fs::exists(key_path(), ec)) {
        // A key we cannot prove is this server's is never adopted: the relay
        // knows servers by key, and a shared key would send one server's
        // clients to another's home.
        log()->warn("relay tunnel key belongs to another server (owner {}): discarding it",
                    recorded && !recorded->empty() ? *recorded : "ninguno");
        try {
            ops_.down(INTERFACE, conf_path());
        } catch (const std::exception& e) {
            log()->warn("could not take the relay tunnel down: {}", e.what());
        }
        for (const auto& p : {key_path(), conf_path()}) {
            std::error_code rm;
            fs::remove(p, rm);
            if (rm) log()->warn("could not delete {}: {}", p.string(), rm.message());
        }
        discarded = true;
    }
    if (recorded != fp) {
        try {
            fs::create_directories(owner_path().parent_path());
            base::write_secret(owner_path(), fp + "\n");
        } catch (const std::exception& e) {
            log()->warn("could not write {}: {}", owner_path().string(), e.what());
        }
    }
    return discarded;
}

namespace {

// The relay record comes from the backend (or a relay order) and ends up in
// .conf files that wg-quick reads as root and that clients import: a value with
// a line break or anything beyond its plain form could add lines such as
// PostUp. Only the characters each value can hold are let through.
// Every value is bounded too: wg-quick spends minutes on an endpoint of a
// megabyte, and the command channel waits for it meanwhile.
void check_value(const ojson& info, const char* key, const char* allowed, std::size_t max_length) {
    if (!info.is_object() || !info.contains(key) || info[key].is_null()) return;
    if (!info[key].is_string()) throw RelayTunnelError("relay data has an invalid " + base::repr(key));
    std::string v = base::string_member(info, key);
    if (v.empty()) return;
    static const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (v.size() > max_length || v.find_first_not_of(alnum + allowed) != std::string::npos)
        throw RelayTunnelError("relay data has an invalid " + base::repr(key));
}

const char* HOST_PORT = ".-:[]";  // name or address, and the port
constexpr std::size_t HOST_MAX = 253;  // the longest DNS name

// host:port, with an IPv6 address in brackets; the port a whole number 1-65535.
bool is_host_port(const std::string& v) {
    auto colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = v.substr(0, colon), port = v.substr(colon + 1);
    auto n = base::whole_number<int>(port);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || !n || *n < 1 || *n > 65535)
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    }
    return host.size() <= HOST_MAX && host.find_first_not_of(".-", 0) != std::string::npos &&
           host.find_first_of(":[]") == std::string::npos;
}

void check_host_port(const ojson& info, const char* key) {
    check_value(info, key, HOST_PORT, HOST_MAX + 8);
    std::string v = base::string_member(info, key);
    if (!v.empty() && !is_host_port(v))
        throw RelayTunnelError("relay data has an invalid " + base::repr(key) + " (expected host:port)");
}

}  // namespace

void check_record(const ojson& info) {
    check_host_port(info, "endpoint");
    check_value(info, "public_key", "+/=", 64);
    check_value(info, "tunnel_ip", ".:", 45);
    check_value(info, "tunnel_network", ".:/, ", 1024);
    check_host_port(info, "client_endpoint");
    // Shown to the user and kept in the status record.
    check_value(info, "host", HOST_PORT, HOST_MAX);
    if (info.contains("name") && info["name"].is_string() && info["name"].get_ref<const std::string&>().size() > HOST_MAX)
        throw RelayTunnelError("relay data has an invalid 'name'");
}

std::string RelayTunnel::build_conf(const ojson& info) {
    check_record(info);
    for (const char* key : {"endpoint", "public_key", "tunnel_ip"})
        if (base::trim(base::string_member(info, key)).empty())
            throw RelayTunnelError("relay data is missing " + base::repr(key));
    std::string network = base::string_member(info, "tunnel_network");
    if (network.empty()) network = DEFAULT_TUNNEL_NETWORK;
    return "# Túnel saliente al relay de Ovrin. Lo gestiona el agente:\n"
           "# no lo edites a mano, se reescribe al reconectar.\n"
           "[Interface]\n"
           "PrivateKey = " + private_key() + "\n"
           "Address = " + base::string_member(info, "tunnel_ip") + "/32\n"
           "MTU = " + std::to_string(int_member(info, "tunnel_mtu", DEFAULT_TUNNEL_MTU)) + "\n"
           "\n"
           "[Peer]\n"
           "PublicKey = " + base::string_member(info, "public_key") + "\n"
           "Endpoint = " + base::string_member(info, "endpoint") + "\n"
           "AllowedIPs = " + network + "\n"
           "PersistentKeepalive = 25\n";
}

fs::path RelayTunnel::write_conf(const ojson& info) {
    std::string text = build_conf(info);
    if (base::read_text(conf_path()) != text) {
        fs::create_directories(conf_path().parent_path());
        base::write_secret(conf_path(), text);
    }
    return conf_path();
}

std::vector<std::string> RelayTunnel::enable(const ojson& info) {
    std::vector<std::string> lines;
    std::string before = base::read_text(conf_path()).value_or("");
    write_conf(info);
    bool changed = base::read_text(conf_path()).value_or("") != before;
    if (changed || !ops_.is_up(INTERFACE)) {
        ops_.restart(conf_path(), INTERFACE);
        lines.push_back("Relay tunnel up (" + base::string_member(info, "endpoint") + ").");
    } else {
        lines.push_back("Relay tunnel was already up.");
    }
    int mtu = int_member(info, "client_mtu", DEFAULT_CLIENT_MTU);
    if (set_server_mtu(mtu)) lines.push_back("Server MTU set to " + std::to_string(mtu) + " for double encapsulation.");
    std::string client_endpoint = base::string_member(info, "client_endpoint");
    set_client_defaults(client_endpoint, mtu);
    if (!client_endpoint.empty()) lines.push_back("Clients now connect through " + client_endpoint + ".");
    return lines;
}

std::vector<std::string> RelayTunnel::pausar() {
    // The interface must go down: a live tunnel keeps the relay delivering client
    // traffic to a machine where nothing listens. Everything else stays, so a
    // restarted server needs no new client files.
    if (!ops_.is_up(INTERFACE)) return {};
    ops_.down(INTERFACE, conf_path());
    return {"Relay tunnel stopped while the server is stopped."};
}

std::vector<std::string> RelayTunnel::disable() {
    std::vector<std::string> lines;
    if (ops_.is_up(INTERFACE)) {
        ops_.down(INTERFACE, conf_path());
        lines.push_back("Relay tunnel stopped.");
    }
    if (set_server_mtu(std::nullopt)) lines.push_back("Server MTU restored.");
    set_client_defaults(std::nullopt, std::nullopt);
    return lines;
}

bool RelayTunnel::ensure_up() {
    std::error_code ec;
    if (!fs::exists(conf_path(), ec) || ops_.is_up(INTERFACE)) return false;
    ops_.up(conf_path(), INTERFACE);
    return true;
}

void RelayTunnel::set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu) {
    if (!backend_) return;
    backend_->set_client_endpoint_override(endpoint && !endpoint->empty() ? endpoint : std::nullopt);
    backend_->set_client_mtu_override(mtu && *mtu != 0 ? mtu : std::nullopt);
}

ojson RelayTunnel::status() {
    ojson st = ops_.handshake(INTERFACE);
    if (!st.is_object()) st = ojson{{"online", false}};
    std::error_code ec;
    st["configured"] = fs::exists(conf_path(), ec);
    st["interface"] = INTERFACE;
    st["up"] = ops_.is_up(INTERFACE);
    return st;
}

bool RelayTunnel::set_server_mtu(std::optional<int> mtu) {
    if (!backend_) return false;
    auto conf = backend_->server_conf();
    std::error_code ec;
    if (!conf || !fs::exists(*conf, ec)) return false;
    std::string old_text, new_text;
    {
        // The peer backend edits the same file under this lock.
        base::FileLock lock(conf->string() + ".lock");
        auto text = base::read_text(*conf);
        if (!text) return false;
        auto rewritten = rewrite_server_mtu(*text, mtu);
        if (!rewritten) return false;
        old_text = *text;
        new_text = *rewritten;
        base::write_secret(*conf, new_text);
    }
    std::string iface = backend_->interface().empty() ? conf->stem().string() : backend_->interface();
    try {
        reload_server(*conf, iface);
    } catch (const RelayTunnelError&) {
        log()->warn("reverting MTU change in {}", conf->string());
        {
            base::FileLock lock(conf->string() + ".lock");
            base::write_secret(*conf, old_text);
        }
        try {
            ops_.up(*conf, iface);
        } catch (const std::exception& e) {
            log()->error("tunnel does not start with the previous file either: {}", e.what());
        }
        throw;
    }
    return true;
}

void RelayTunnel::reload_server(const fs::path& server_conf, const std::string& interface) {
    if (!ops_.is_up(interface)) return;  // the new MTU applies at its next start
    try {
        if (auto unit = server_unit(settings_, server_conf, interface)) restart_unit(*unit);
        else ops_.restart(server_conf, interface);
    } catch (const tunnel::TunnelError& e) {
        log()->warn("restart of {} failed ({}); retrying", interface, e.what());
    }
    if (ops_.is_up(interface)) return;
    // A server that was up before is never left down in silence.
    try {
        ops_.up(server_conf, interface);
    } catch (const tunnel::TunnelError& e) {
        throw RelayTunnelError("The WireGuard server (" + interface + ") stopped while changing the MTU: " +
                               e.what() + ". Start it again from the app.");
    }
}

}  // namespace ovrin::tandrel::relay
