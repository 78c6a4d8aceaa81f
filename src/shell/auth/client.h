// The desktop's session on the account API client (tandrel/account/client.h):
// sign-in with an access/refresh token pair, profile, provisioning record,
// registering and unlinking this machine, relay requests and the confirmation
// e-mail. Its errors carry messages that are already translated, because the
// windows show them as they are. An access token the backend no longer takes
// is refreshed once and the request sent again.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/i18n.h"
#include "tandrel/account/client.h"

namespace ovrin::shell {
class Config;
}

namespace ovrin::auth {

using ojson = nlohmann::ordered_json;
using shell::i18n::TextVars;

// The backend part of the desktop configuration: base URL, endpoints, time
// limit and certificate checks. Defaults are those of config.ini.
struct ApiConfig {
    static std::string endpoint(tandrel::account::Endpoint e) { return std::string(tandrel::account::path(e)); }

    std::string base_url = "https://ovrin.net";
    std::string login_endpoint = endpoint(tandrel::account::Endpoint::login);
    std::string refresh_endpoint = endpoint(tandrel::account::Endpoint::refresh);
    std::string verify_endpoint = endpoint(tandrel::account::Endpoint::verify);
    std::string provisioning_endpoint = endpoint(tandrel::account::Endpoint::provisioning);
    std::string register_endpoint = endpoint(tandrel::account::Endpoint::register_device);
    std::string unregister_endpoint = endpoint(tandrel::account::Endpoint::unregister);
    std::string release_endpoint = endpoint(tandrel::account::Endpoint::release);
    std::string relay_enable_endpoint = endpoint(tandrel::account::Endpoint::relay_enable);
    std::string relay_disable_endpoint = endpoint(tandrel::account::Endpoint::relay_disable);
    std::string me_endpoint = endpoint(tandrel::account::Endpoint::me);
    std::string resend_verification_endpoint = endpoint(tandrel::account::Endpoint::resend_verification);
    int timeout = 15;          // seconds, for connecting and for each wait on the answer
    bool verify_ssl = true;
    std::string ca_file;       // CAs trusted besides the system's (private deployments, tests)

    // base_url without trailing slashes, followed by the endpoint.
    std::string url(std::string_view endpoint) const;

    // The values of the desktop configuration (config.ini).
    static ApiConfig from(const shell::Config& config);
};

// A failed sign-in or backend call. what() is the translated message; key() the
// interface-text key it came from (empty when the message is the backend's own).
class AuthError : public std::runtime_error {
public:
    AuthError(std::string message, std::string key = {})
        : std::runtime_error(std::move(message)), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// The backend answered 409: another machine serves the account.
class DeviceConflict : public AuthError {
public:
    DeviceConflict(std::string message, std::string key, std::string code, ojson device)
        : AuthError(std::move(message), std::move(key)), code_(std::move(code)), device_(std::move(device)) {}
    const std::string& code() const { return code_; }
    const ojson& device() const { return device_; }

private:
    std::string code_;
    ojson device_;
};

// Backend error codes that have their own interface text ("auth." + code).
extern const std::vector<std::string> CODES;

// Translated interface text of a key with named variables.
using shell::i18n::text;

class AuthClient {
public:
    explicit AuthClient(ApiConfig config = {});
    explicit AuthClient(const shell::Config& config) : AuthClient(ApiConfig::from(config)) {}
    ~AuthClient();
    AuthClient(const AuthClient&) = delete;
    AuthClient& operator=(const AuthClient&) = delete;

    const ApiConfig& config() const { return config_; }

    // Signs in with the e-mail and password; answers the user map.
    ojson login(const std::string& username, const std::string& password);
    bool verify();
    bool refresh();
    ojson me();
    ojson fetch_provisioning(const std::string& device_id, int vpn_port);
    ojson register_device(const ojson& device, bool replace);
    ojson relay_enable(const std::string& public_key);
    ojson relay_disable();
    bool resend_verification();
    void unregister_device(const std::string& device_id);
    void release_device(const std::string& device_id);

    // What to save so the user stays signed in: {"email", "refresh"}.
    std::optional<ojson> session() const;
    // Resumes a saved session; answers the user map.
    ojson restore(const std::string& email, const std::string& refresh_token);
    bool needs_email_verification() const;
    // Lays a fresh profile over the user map: its keys replace those present.
    void merge_user(const ojson& profile);
    // Forgets the tokens and the user locally; nothing is sent.
    void logout();

    std::optional<std::string> token() const;
    std::optional<std::string> refresh_token() const;
    ojson user() const;

    struct Response {
        long status = 0;
        std::string body;
    };
    struct Request {
        std::string method;  // "GET" or "POST"
        std::string endpoint;
        std::vector<std::pair<std::string, std::string>> query;
        std::optional<ojson> body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

private:
    Response send(const Request& req);
    Response send_auth(const Request& req);
    ojson checked(const Request& req, const std::string& what_key);

    ApiConfig config_;
    tandrel::account::Client api_;  // from config_, for every request
    mutable std::mutex mu_;  // guards the token pair and the user map
    std::optional<std::string> token_;
    std::optional<std::string> refresh_;
    ojson user_;
};

}  // namespace ovrin::auth
