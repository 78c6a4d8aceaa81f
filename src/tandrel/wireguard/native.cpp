#include "tandrel/wireguard/native.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"
#include "tandrel/wireguard/address_pool.h"
#include "tandrel/wireguard/client_file.h"
#include "tandrel/wireguard/files_lock.h"
#include "tandrel/wireguard/key_job.h"
#include "tandrel/wireguard/keys.h"
#include "tandrel/wireguard/pairing.h"
#include "tandrel/wireguard/parsed_files.h"
#include "tandrel/wireguard/secret_file.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::tandrel::wireguard {

namespace {

base::Logger log() { return base::logger("tandrel.wireguard.native"); }

std::mutex g_lookup_mu;
PublicIpLookup g_lookup;

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a client file names when this machine's public address is not known.
constexpr const char* NO_PUBLIC_HOST = "PUBLIC_IP";

std::string public_host(const config::Settings& settings) {
    PublicIpLookup lookup;
    {
        std::lock_guard lk(g_lookup_mu);
        lookup = g_lookup;
    }
    try {
        auto ip = lookup ? lookup() : netutil::get_public_ip(settings);
        if (ip && !ip->empty()) return *ip;
    } catch (const std::exception& e) {
        log()->warn("public IP lookup failed: {}", e.what());
    }
    return NO_PUBLIC_HOST;
}

}  // namespace

void set_public_ip_lookup(PublicIpLookup lookup) {
    std::lock_guard lk(g_lookup_mu);
    g_lookup = std::move(lookup);
}

bool valid_client_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

NativeBackend::NativeBackend(config::Settings settings)
    : WireGuardBackend(settings.wg_interface()),
      settings_(std::move(settings)),
      server_conf_(settings_.server_conf()),
      configs_dir_(settings_.configs_dir()),
      registry_(configs_dir_ / "clients.json") {}

std::string NativeBackend::wg_interface() const { return tunnel::real_interface(interface()); }

std::optional<base::RunResult> NativeBackend::wg(const std::vector<std::string>& args) const {
    try {
        return run_wg(args, std::nullopt, false);
    } catch (const WgNotFoundError&) {
        return std::nullopt;
    } catch (const base::ProcessError&) {
        return std::nullopt;
    }
}

WGConfig NativeBackend::load_server(bool to_change) const {
    auto text = base::read_text(server_conf_);
    if (!text) {
        if (!fs::exists(server_conf_))
            throw WireGuardError("No existe la configuracion del servidor: " + server_conf_.string());
        throw WireGuardError("No se pudo leer la configuracion del servidor: " + server_conf_.string());
    }
    if (auto seen = server_cache().get(server_conf_, *text, to_change)) return std::move(*seen);
    WGConfig cfg = parse(*text);
    // A change puts its own result in when it saves.
    if (!to_change) server_cache().put(server_conf_, std::move(*text), cfg);
    return cfg;
}

void NativeBackend::save_server(WGConfig cfg) const {
    fs::path dir = server_conf_.parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    // Holds the server's private key: owner-only from the moment it exists.
    std::string text = dump(cfg);
    replace_file(server_conf_, text, true);
    server_cache().put(server_conf_, std::move(text), std::move(cfg));
}


std::string NativeBackend::endpoint_host() const {
    if (auto host = settings_.endpoint_host()) return *host;
    std::unique_lock lk(held_->mu);
    if (held_->holds == 0) {
        lk.unlock();
        return public_host(settings_);
    }
    // Under the lock: a second file made meanwhile waits for this lookup
    // instead of making its own.
    if (!held_->host) held_->host = public_host(settings_);
    return *held_->host;
}

NativeBackend::Hold NativeBackend::hold_endpoint() {
    auto held = held_;
    {
        std::lock_guard lk(held->mu);
        ++held->holds;
    }
    return Hold(nullptr, [held](void*) {
        std::lock_guard lk(held->mu);
        if (--held->holds == 0) held->host.reset();
    });
}

fs::path NativeBackend::client_conf_path(const std::string& name) const { return conf_path_in(configs_dir_, name); }

// A peer on its way into the running interface: the preshared key's file must
// outlive `wg set`, so the tool is declared after it and goes first.
struct NativeBackend::PendingPeer {
    bool running = false;
    std::string public_key;
    std::string allowed_ips;
    std::optional<SecretTempFile> key;
    std::optional<base::StartedTool> set;
    std::string failure;  // why `wg set` could not be started
};

ClientRecord NativeBackend::add_client(const std::string& name, int days, const ojson&) {
    if (!valid_client_name(name)) throw WireGuardError("Nombre de cliente no valido: " + base::repr(name));
    // The endpoint may need a network lookup: settle it before taking the locks.
    auto endpoint_override = client_endpoint_override();
    auto mtu_override = client_mtu_override();
    std::string host = endpoint_override ? std::string() : endpoint_host();
    fs::path conf_path = client_conf_path(name);

    FilesLock lock(server_conf_, configs_dir_);
    // The client's private key is made while the server file is read and
    // checked; on a failure there the key is dropped and nothing is touched.
    KeyJob private_job = KeyJob::genkey();
    WGConfig cfg = load_server(true);
    if (cfg.find_peer(name)) throw WireGuardError("El cliente '" + name + "' ya existe.");
    auto server_private = cfg.get("PrivateKey");
    if (!server_private || server_private->empty())
        throw WireGuardError("El .conf del servidor no tiene 'PrivateKey'.");
    std::string port = cfg.get("ListenPort", std::to_string(DEFAULT_PORT));

    std::string private_key, psk, server_public;
    std::optional<KeyJob> public_job;
    try {
        private_key = private_job.get();
        public_job = KeyJob::pubkey(private_key);
        psk = genpsk();
        // Same X25519 derivation as `wg pubkey`, without one more process per add.
        server_public = x25519_public_key(*server_private);
    } catch (const std::exception& e) {
        throw WireGuardError(std::string("No se pudieron generar las claves: ") + e.what());
    }
    // `wg pubkey` runs meanwhile. A key failure still comes before an address
    // failure, as if the key had been waited for first.
    std::string client;
    std::string ip;
    std::exception_ptr no_address;
    try {
        V4 address = next_address(cfg);
        ip = v4_text(address.addr);
        // Everything the files need is settled before the first one changes.
        client = dump(client_config({private_key, ip + "/" + std::to_string(address.prefix), settings_.client_dns(),
                                     mtu_override, server_public, psk,
                                     endpoint_override ? *endpoint_override : host + ":" + port,
                                     settings_.client_allowed_ips(), settings_.keepalive()}));
    } catch (...) {
        no_address = std::current_exception();
    }

    std::string public_key;
    try {
        public_key = public_job->get();
    } catch (const std::exception& e) {
        throw WireGuardError(std::string("No se pudieron generar las claves: ") + e.what());
    }
    if (no_address) std::rethrow_exception(no_address);

    ClientRecord rec;
    rec.name = name;
    rec.public_key = public_key;
    rec.address = ip;
    rec.created = local_date(0);
    if (days != 0) rec.expires = local_date(days);
    rec.conf_path = conf_path;

    // From here on the client exists: server file first, then its own files.
    Peer peer;
    peer.name = name;
    peer.fields.set("PublicKey", public_key);
    peer.fields.set("PresharedKey", psk);
    peer.fields.set("AllowedIPs", ip + "/32");
    cfg.peers.push_back(std::move(peer));
    save_server(std::move(cfg));

    // The running interface takes the peer while the client's own files are
    // written; should one of them fail, `wg set` is still waited for.
    PendingPeer pending;
    start_peer(pending, public_key, psk, ip + "/32");

    fs::create_directories(configs_dir_);
    // If a power cut loses it, the pairing check finds no file and the client
    // is made again.
    replace_file(conf_path, client, true);

    ojson entry;
    entry["public_key"] = public_key;
    entry["address"] = ip;
    entry["created"] = rec.created;
    entry["expires"] = rec.expires ? ojson(*rec.expires) : ojson(nullptr);
    registry_.change(name, entry);

    finish_peer(pending);
    return rec;
}

void NativeBackend::start_peer(PendingPeer& p, const std::string& public_key, const std::string& psk,
                               const std::string& allowed_ips) {
    p.public_key = public_key;
    p.allowed_ips = allowed_ips;
    p.running = is_running();
    if (!p.running) return;
    try {
        p.key.emplace("psk", ".key", psk + "\n");
        p.set = start_wg({"set", wg_interface(), "peer", public_key, "preshared-key", p.key->path(), "allowed-ips",
                          allowed_ips});
    } catch (const WgNotFoundError&) {
    } catch (const base::ProcessError&) {
    } catch (const std::system_error& e) {
        p.failure = e.what();
    }
}

void NativeBackend::finish_peer(PendingPeer& p) {
    if (!p.running) {
        log()->warn("tunnel is not running: the client will be picked up when it starts, since it reads the whole .conf");
        return;
    }
    if (p.set) {
        try {
            base::RunResult r = p.set->wait();
            if (!r.ok()) log()->warn("wg set failed: {}", base::trim(r.err));
        } catch (const base::ProcessError&) {
        }
    } else if (!p.failure.empty()) {
        log()->warn("wg set failed: {}", p.failure);
    }
    p.set.reset();
    p.key.reset();
    if (peer_en_marcha(p.public_key)) {
        tunnel::add_routes(interface(), p.allowed_ips);
        return;
    }
    log()->warn("peer was not added by 'wg set': syncing the whole .conf");
    sync_locked();
    tunnel::add_routes(interface(), p.allowed_ips);
    if (!peer_en_marcha(p.public_key))
        log()->error(
            "client is not in the running tunnel even after syncing the .conf: it will not connect until the server "
            "is restarted");
}

bool NativeBackend::remove_client(const std::string& name) {
    FilesLock lock(server_conf_, configs_dir_);
    WGConfig cfg = load_server(true);
    std::vector<Peer> removed;
    std::erase_if(cfg.peers, [&](const Peer& p) {
        if (!p.name || *p.name != name) return false;
        removed.push_back(p);
        return true;
    });
    if (removed.empty()) return false;
    save_server(std::move(cfg));

    bool running = is_running();
    for (const auto& peer : removed) {
        auto public_key = peer.get("PublicKey");
        if (public_key && !public_key->empty() && running) {
            wg({"set", wg_interface(), "peer", *public_key, "remove"});
            if (peer_en_marcha(*public_key)) {
                log()->warn("peer was not removed by 'wg set': syncing the .conf");
                sync_locked();
                if (peer_en_marcha(*public_key))
                    log()->error("deleted client is still accepted by the running tunnel: the server must be restarted");
            }
        }
        tunnel::del_routes(interface(), peer.get("AllowedIPs", ""));
    }

    try {
        fs::path file = client_conf_path(name);
        std::error_code ec;
        fs::remove(file, ec);
    } catch (const WireGuardError&) {
        // A hand-made peer whose name cannot be a file name has no client file.
    }
    registry_.change(name, std::nullopt);
    return true;
}

std::vector<std::string> NativeBackend::list_clients() const {
    std::vector<std::string> names;
    if (!fs::exists(server_conf_)) return names;
    for (const auto& p : load_server().peers)
        if (p.name) names.push_back(*p.name);
    return names;
}

bool NativeBackend::is_running() const {
    // The status listing and every add ask this; spare them a process where
    // the interface's control socket answers (userspace WireGuard).
    std::string iface = wg_interface();
    if (find_wg() && tunnel::uapi_listening(iface)) return true;
    auto r = wg({"show", iface});
    return r && r->ok();
}

bool NativeBackend::peer_en_marcha(const std::string& public_key) const {
    auto r = wg({"show", wg_interface(), "dump"});
    return r && r->ok() && dump_has_peer(r->out, public_key);
}

void NativeBackend::sync_locked() {
    if (!is_running()) return;
    WGConfig cfg = load_server();
    // The file carries the server's private key and every preshared key, for
    // the duration of the command only.
    SecretTempFile file("wg", ".conf", strip_for_wg(cfg));
    wg({"syncconf", wg_interface(), file.path()});
}

ojson NativeBackend::connected_clients() {
    std::optional<base::RunResult> dump_result;
    if (is_running()) dump_result = wg({"show", wg_interface(), "dump"});
    if (!dump_result || !dump_result->ok()) return stopped_client_states(registry_.load());

    std::map<std::string, std::string> names;
    if (fs::exists(server_conf_)) {
        try {
            for (const auto& p : load_server().peers) {
                auto key = p.get("PublicKey");
                if (p.name && key) names.emplace(*key, *p.name);
            }
        } catch (const WireGuardError&) {
            // Gone between the check and the read: list the peers unnamed.
        }
    }
    FilesLock lock(server_conf_, configs_dir_);
    ojson registry = registry_.load();
    bool changed = false;
    ojson records = client_states(dump_result->out, names, registry, unix_now(), changed);
    if (changed) registry_.save(std::move(registry));
    return records;
}

int NativeBackend::asegurar_rutas() {
    if (!is_running() || !fs::exists(server_conf_)) return 0;
    int count = 0;
    for (const auto& p : load_server().peers) {
        std::string allowed = p.get("AllowedIPs", "");
        if (base::trim(allowed).empty()) continue;
        tunnel::add_routes(interface(), allowed);
        ++count;
    }
    return count;
}

bool NativeBackend::conf_hace_pareja(const std::string& name) {
    fs::path file;
    try {
        file = client_conf_path(name);
    } catch (const WireGuardError&) {
        return false;
    }
    if (!fs::exists(file)) return false;
    std::optional<std::string> why;
    try {
        auto text = base::read_text(file);
        if (!text) throw std::runtime_error("cannot read " + file.string());
        why = desacuerdo(parse(*text), load_server(), name);
    } catch (const std::exception& e) {
        log()->warn("could not verify the config for '{}': {}", name, e.what());
        return false;
    }
    if (why) log()->info("the config for '{}' does not pair with the server: {}", name, *why);
    return !why;
}

int NativeBackend::actualizar_endpoints(const std::vector<std::string>& names) {
    if (names.empty()) return 0;
    auto endpoint_override = client_endpoint_override();
    auto mtu_override = client_mtu_override();
    // One lookup of the public address for every file, outside the lock, as an add does.
    std::string host = endpoint_override ? std::string() : endpoint_host();
    FilesLock lock(server_conf_, configs_dir_);
    // Without an answer from the lookup the address a file names may still be
    // right; the placeholder never is.
    std::optional<std::string> endpoint;
    if (endpoint_override)
        endpoint = *endpoint_override;
    else if (host != NO_PUBLIC_HOST)
        endpoint = host + ":" + load_server().get("ListenPort", std::to_string(DEFAULT_PORT));
    std::optional<std::string> mtu = mtu_line(mtu_override);
    int changed = 0;
    for (const auto& name : names) {
        fs::path file = client_conf_path(name);
        auto text = base::read_text(file);
        if (!text) continue;
        auto refreshed = refreshed_route(*text, endpoint, mtu);
        if (refreshed == *text) continue;
        replace_file(file, refreshed, true);
        ++changed;
    }
    return changed;
}

}  // namespace ovrin::tandrel::wireguard
