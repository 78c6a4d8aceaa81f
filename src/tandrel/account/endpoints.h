// The account API's endpoints, written once: for each, the key that names it
// in the desktop configuration's [backend] section and its path on the
// backend (the default of that key, and what the setup command always uses).
#pragma once

#include <string_view>

namespace ovrin::tandrel::account {

enum class Endpoint {
    login,
    refresh,
    verify,
    provisioning,
    register_device,
    unregister,
    release,
    relay_enable,
    relay_disable,
    me,
    resend_verification,
};

struct EndpointEntry {
    Endpoint endpoint;
    std::string_view key;   // [backend] key of config.ini
    std::string_view path;  // begins with a slash
};

inline constexpr EndpointEntry ENDPOINTS[] = {
    {Endpoint::login, "login_endpoint", "/api/login/"},
    {Endpoint::refresh, "refresh_endpoint", "/api/token/refresh/"},
    {Endpoint::verify, "verify_endpoint", "/api/ping-auth/"},
    {Endpoint::provisioning, "provisioning_endpoint", "/api/ovrin/provisioning/"},
    {Endpoint::register_device, "register_endpoint", "/api/ovrin/device/register/"},
    {Endpoint::unregister, "unregister_endpoint", "/api/ovrin/device/unregister/"},
    {Endpoint::release, "release_endpoint", "/api/ovrin/device/release/"},
    {Endpoint::relay_enable, "relay_enable_endpoint", "/api/ovrin/relay/enable/"},
    {Endpoint::relay_disable, "relay_disable_endpoint", "/api/ovrin/relay/disable/"},
    {Endpoint::me, "me_endpoint", "/api/me/"},
    {Endpoint::resend_verification, "resend_verification_endpoint", "/api/resend-verification/"},
};

constexpr const EndpointEntry& entry(Endpoint e) {
    for (const auto& x : ENDPOINTS)
        if (x.endpoint == e) return x;
    return ENDPOINTS[0];  // not reached: every endpoint has its line
}

constexpr std::string_view path(Endpoint e) { return entry(e).path; }
constexpr std::string_view key(Endpoint e) { return entry(e).key; }

}  // namespace ovrin::tandrel::account
