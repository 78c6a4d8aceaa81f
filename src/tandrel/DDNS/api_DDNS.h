// The dynv6 side of the dynamic DNS updater and what it needs to know: its
// configuration file (the account's update token, the name to keep up to date,
// the ipv4 value to send), the update request built once from it, the name's
// current address, and the router's WAN address through UPnP.
//
// The update token is a secret: it lives in the request's URL only, and
// nothing here logs that URL or puts it on a command line.
//
// Settings read here (config.yaml, all optional):
//   ddns / update_url   base URL (scheme and host) of dynv6's IPv4 update endpoint
//                       (default https://ipv4.dynv6.com)
//   ddns / timeout      seconds allowed for the update request (default 30)
// and the router discovery settings of tandrel/upnp/upnp.h.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tandrel/settings/config.h"
#include "tandrel/upnp/igd.h"

namespace ovrin::tandrel::DDNS {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_UPDATE_URL = "https://ipv4.dynv6.com";
inline constexpr const char* UPDATE_PATH = "/api/update";

// A configuration file that cannot be used; the message says which file and why.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The DDNS configuration file: a YAML map whose three keys are all required.
// Values are taken as written (a token 0123 stays "0123").
struct DdnsConfig {
    std::string token;  // the account's dynv6 update token
    std::string zone;   // the name kept up to date, also resolved to compare addresses
    std::string ipv4;   // sent as ipv4 as it is (dynv6 takes "auto" for the sender's address)
};

// Throws ConfigError for a file that cannot be read, is not YAML, is not a map,
// or lacks one of the keys (or holds no text in it).
DdnsConfig load_config(const fs::path& path);
// The same for a text; `origin` names it in the messages.
DdnsConfig parse_config(std::string_view text, const std::string& origin);

// The GET request that tells dynv6 the zone's new address. The URL carries the
// token: it is handed to the HTTP client and nowhere else.
class UpdateRequest {
public:
    UpdateRequest(const std::string& base_url, const DdnsConfig& config);
    const std::string& url() const { return url_; }
    // `text` with every occurrence of the token masked, for the log.
    std::string masked(std::string_view text) const;

private:
    std::string url_;
    std::string token_;
};

struct UpdateAnswer {
    long status = 0;
    std::string body;
};

// Sends the request; throws std::runtime_error on a transport failure or an
// answer other than 2xx (the text then holds the status and the body).
UpdateAnswer send_update(const UpdateRequest& request, double timeout);

// ddns / update_url, else DEFAULT_UPDATE_URL; ddns / timeout, else 30.
std::string update_url(const config::Settings& settings);
double update_timeout(const config::Settings& settings);

// The first IPv4 address the system's resolver gives for `zone`; throws
// std::runtime_error with the resolver's reason when there is none.
std::string resolve_ipv4(const std::string& zone);

// The first router that offers a WANIPConnection service (a router that only
// offers WANPPPConnection is not used); null when there is none.
upnp::Igd find_wan_ip_router(const config::Settings& settings);

// `value` percent-encoded for a URL query: letters, digits and -._~ stay.
std::string query_escape(std::string_view value);

}  // namespace ovrin::tandrel::DDNS
