// Mails a client's WireGuard configuration to its owner, when config.yaml has an
// `smtp` section with a host. Settings map keys: host (required), port (587),
// user, password (""), from (else user), use_ssl (false: implicit TLS when true),
// use_tls (true: STARTTLS on a plain connection, required once asked for),
// verify_ssl (true: check the mail server's certificate and name) and ca_file (a CA
// trusted besides the system store). The password goes to the mail server only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace ovrin::tandrel::websocket {

using ojson = nlohmann::ordered_json;

// Subject and bodies of one mail. Spanish when `lang` begins with "es" (any case),
// English otherwise; `kind` is "new" or "cert". A given subject replaces the template.
struct MailTexts {
    std::string subject;
    std::string plain;
    std::string html;
};
MailTexts mail_texts(const std::string& lang, const std::string& kind, const std::string& client,
                     const std::string& vpn_name, const std::string& user,
                     const std::optional<std::string>& subject = std::nullopt);

// Sends the mail (plain text with an HTML alternative, the file attached as
// "<client>.conf"). True once the server took it. The file is read before any
// connection: an unreadable file throws std::runtime_error. Mail-server and
// network failures log "Could not send email to <to>: <error>" and give false.
// The whole exchange is limited to 20 seconds.
bool send_client_conf(const ojson& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user,
                      const std::filesystem::path& conf_path, const std::string& lang = "es",
                      const std::string& kind = "new", const std::optional<std::string>& subject = std::nullopt);

}  // namespace ovrin::tandrel::websocket
