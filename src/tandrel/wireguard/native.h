// The peer backend for machines that run WireGuard themselves. The server .conf
// is the source of truth: every client is a named [Peer] block in it. Changes
// are applied to the running interface with `wg set` (no restart, nobody
// dropped) and verified with `wg show dump`, falling back to `wg syncconf`.
// Beside it, in the client folder: one <name>.conf per client and clients.json.
//
// Read-modify-write cycles of the server .conf and clients.json are serialised
// by a mutex per server .conf inside the process and by an advisory lock on
// "<server .conf>.lock" between processes (command channel, desktop program and
// the `ovrin` command all edit these files): files_lock.h. The jobs beside the
// backend have files of their own: address_pool, client_file, registry
// (clients.json), peer_dump (the listing), key_job, secret_file, parsed_files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "base/process.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/wireguard/conf.h"
#include "tandrel/wireguard/listing_texts.h"
#include "tandrel/wireguard/parsed_files.h"
#include "tandrel/wireguard/peer_dump.h"
#include "tandrel/wireguard/registry.h"

namespace ovrin::tandrel::wireguard {

class NativeBackend : public WireGuardBackend {
public:
    static constexpr int DEFAULT_PORT = 51820;

    explicit NativeBackend(config::Settings settings);
    ~NativeBackend() override = default;

    std::string name() const override { return "native"; }
    std::optional<fs::path> server_conf() const override { return server_conf_; }

    ClientRecord add_client(const std::string& name, int days = 365, const ojson& options = ojson::object()) override;
    bool remove_client(const std::string& name) override;
    fs::path client_conf_path(const std::string& name) const override;
    std::vector<std::string> list_clients() const override;
    ojson connected_clients() override;
    bool is_running() const override;
    int asegurar_rutas() override;
    bool conf_hace_pareja(const std::string& name) override;
    // Also refreshes their MTU line to the relay's (none without the relay).
    int actualizar_endpoints(const std::vector<std::string>& names) override;
    Hold hold_endpoint() override;

private:
    struct PendingPeer;

    // `to_change`: the caller saves what it got (under the files lock), so the
    // parsed copy kept of the file is handed over instead of copied.
    WGConfig load_server(bool to_change = false) const;
    void save_server(WGConfig cfg) const;
    std::string endpoint_host() const;
    // Applying a new peer to the running interface, in two halves: `wg set`
    // is started, and later waited for and checked (falling back to syncconf).
    void start_peer(PendingPeer& pending, const std::string& public_key, const std::string& psk,
                    const std::string& allowed_ips);
    void finish_peer(PendingPeer& pending);
    // Whether the running interface has a peer with this public key right now.
    bool peer_en_marcha(const std::string& public_key) const;
    // Loads the whole server .conf into the running interface (`wg syncconf`);
    // the caller holds the files lock.
    void sync_locked();
    std::optional<base::RunResult> wg(const std::vector<std::string>& args) const;
    std::string wg_interface() const;

    // The public address shared by the files made while a hold lives.
    struct HeldHost {
        std::mutex mu;
        int holds = 0;
        std::optional<std::string> host;
    };

    config::Settings settings_;
    std::shared_ptr<HeldHost> held_ = std::make_shared<HeldHost>();
    fs::path server_conf_;
    fs::path configs_dir_;
    ClientRegistry registry_;
};

// Where the client endpoint comes from when `wireguard/endpoint_host` is not set
// and no relay endpoint overrides it: this machine's public address, from the
// echo services of the network settings (netutil::get_public_ip). A host or a
// test may install its own lookup instead; an empty one restores the default.
// With no answer, client files carry the placeholder "PUBLIC_IP".
using PublicIpLookup = std::function<std::optional<std::string>()>;
void set_public_ip_lookup(PublicIpLookup lookup);

// 1 to 64 of A-Z a-z 0-9 _ . - and not "." or "..".
bool valid_client_name(const std::string& name);

}  // namespace ovrin::tandrel::wireguard
