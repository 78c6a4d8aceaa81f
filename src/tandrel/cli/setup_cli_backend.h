// The setup command's face of the account API client (tandrel/account/client.h):
// signs in, fetches the provisioning record, registers or unregisters this
// machine and, as the relay coordinator's backend session, asks for a relay or
// gives it back, with the command's own English messages. Unlike the desktop
// it never refreshes its token: a command run is short.
//
// Certificate checks: the backend's TLS policy (tandrel/tls.h).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tandrel/account/client.h"
#include "tandrel/settings/config.h"
#include "tandrel/relay/relay_mode.h"

namespace ovrin::tandrel::setup_cli {

using ojson = nlohmann::ordered_json;

// Failures of the command that reach the user as "ERROR: <message>".
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend could not be reached or answered outside the protocol; shown as
// "Network ERROR: <message>".
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Texts for the backend's refusal codes.
extern const std::map<std::string, std::string> MESSAGES;

inline constexpr double BACKEND_TIMEOUT = 20;
inline constexpr int DEFAULT_PORT = 51820;

class BackendClient : public relay_mode::RelayApi {
public:
    explicit BackendClient(config::Settings settings, double timeout = BACKEND_TIMEOUT);

    // The signed-in user map. Wrong credentials and an account without the
    // server plan are SetupError; anything else that goes wrong is NetworkError.
    ojson login(const std::string& email, const std::string& password);

    // Device id and port default to those of the previous call, then to the
    // settings' device id and 51820.
    ojson provisioning(const std::optional<std::string>& device_id, const std::optional<int>& vpn_port);
    ojson provisioning() override { return provisioning(std::nullopt, std::nullopt); }
    // `register` is a reserved word in C++.
    ojson register_device(const ojson& payload);
    ojson unregister(const std::string& device_id);
    ojson relay_enable(const std::string& public_key) override;
    ojson relay_disable() override;

    std::optional<std::string> token() const;
    const config::Settings& settings() const { return settings_; }

private:
    struct Answer {
        long status = 0;
        std::string body;
    };
    Answer send(const account::Call& call) const;
    // GET without a body, POST with one.
    ojson call(account::Endpoint endpoint, const std::optional<ojson>& body, account::Pairs headers = {},
               account::Pairs query = {});

    config::Settings settings_;
    double timeout_;
    account::Client api_;
    mutable std::mutex mu_;
    std::optional<std::string> token_;
    std::optional<std::string> device_id_;
    std::optional<int> vpn_port_;
};

}  // namespace ovrin::tandrel::setup_cli
