// The one interface through which the agent manages VPN clients (the peers of
// the local WireGuard server), whatever runs the server underneath.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::wireguard {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Every peer-backend failure; the message is ready for the log.
class WireGuardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A newly created client.
struct ClientRecord {
    std::string name;
    std::string public_key;
    std::string address;  // tunnel IPv4 address without prefix length
    std::string created;  // %Y-%m-%d
    std::optional<std::string> expires;
    std::optional<fs::path> conf_path;
    ojson extra = ojson::object();

    ojson to_json() const;
};

class WireGuardBackend {
public:
    explicit WireGuardBackend(std::string interface_name = {});
    virtual ~WireGuardBackend() = default;
    WireGuardBackend(const WireGuardBackend&) = delete;
    WireGuardBackend& operator=(const WireGuardBackend&) = delete;

    virtual std::string name() const { return "base"; }
    const std::string& interface() const { return interface_; }
    // The server .conf this backend edits; absent when it edits none.
    virtual std::optional<fs::path> server_conf() const { return std::nullopt; }

    // Set by the relay tunnel while clients must connect through the relay.
    // Read and written from different threads.
    std::optional<std::string> client_endpoint_override() const;
    void set_client_endpoint_override(std::optional<std::string> endpoint);
    std::optional<int> client_mtu_override() const;
    void set_client_mtu_override(std::optional<int> mtu);

    virtual ClientRecord add_client(const std::string& name, int days = 365, const ojson& options = ojson::object());
    // False when there was no such client.
    virtual bool remove_client(const std::string& name);
    // Throws WireGuardError for a name that could point outside the client folder.
    virtual fs::path client_conf_path(const std::string& name) const;
    virtual std::vector<std::string> list_clients() const;
    // A list of client-state records, or (PiVPN) the text its tool printed.
    virtual ojson connected_clients();
    virtual bool is_running() const;
    // Makes sure every client has its route; how many clients it went through.
    virtual int asegurar_rutas() { return 0; }
    // Whether the client's .conf and the server's peer form a key pair. A backend
    // that cannot tell says true, so it keeps serving.
    virtual bool conf_hace_pareja(const std::string&) { return true; }
    // Points the files of the clients `names` at the endpoint clients use now
    // (the relay's or this machine's), keys and addresses untouched; how many
    // files changed. A backend whose files are not its own changes none.
    virtual int actualizar_endpoints(const std::vector<std::string>&) { return 0; }
    // While the returned hold lives, the client files made or refreshed take
    // this machine's public address from one lookup, made at the first file
    // that needs it: a rebuild of many clients waits for the address once.
    using Hold = std::shared_ptr<void>;
    virtual Hold hold_endpoint() { return {}; }

protected:
    // `dir`/`name`.conf, refusing names that are empty, "." or "..", or hold a
    // path separator.
    static fs::path conf_path_in(const fs::path& dir, const std::string& name);

private:
    std::string interface_;
    mutable std::mutex overrides_mu_;
    std::optional<std::string> endpoint_override_;
    std::optional<int> mtu_override_;
};

// The local calendar's date `days_from_today` days from now, as %Y-%m-%d.
std::string local_date(int days_from_today);

// A new backend of the kind the settings name ("native" or "pivpn").
std::shared_ptr<WireGuardBackend> get_backend(const config::Settings& settings);

}  // namespace ovrin::tandrel::wireguard
