#include "tandrel/websocket/mailer.h"

#include "base/calendar.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/transport/smtp.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace ovrin::tandrel::websocket {

namespace {

constexpr double TIMEOUT = 20;  // seconds, the whole exchange

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.websocket.mailer");
    return l;
}

// One language's templates. The names in braces inside html are filled in by mail_texts, so a
// translation must keep them unchanged.
struct Texts {
    const char* subject_new;
    const char* subject_cert;
    const char* html;
};

const Texts SPANISH{
    "Nuevo cliente VPN", "Configuracion del cliente VPN",
    "<p>Hola {user},</p><p>Adjuntamos la configuracion WireGuard del cliente <b>{client}</b> de tu servidor "
    "<b>{vpn_name}</b>.</p><p>Importala en la app de WireGuard para conectarte.</p><p>Ovrin</p>"};
const Texts ENGLISH{
    "New VPN client", "VPN client configuration",
    "<p>Hi {user},</p><p>Attached is the WireGuard configuration for client <b>{client}</b> of your server "
    "<b>{vpn_name}</b>.</p><p>Import it in the WireGuard app to connect.</p><p>Ovrin</p>"};
constexpr const char* PLAIN = "Adjunto: configuracion WireGuard.";

// Accepts what YAML may deliver: a number is true unless zero, a text is true unless empty, and a
// list or map falls back to the default.
bool flag_of(const ojson& smtp, const char* key, bool dflt) {
    auto it = smtp.find(key);
    if (it == smtp.end() || it->is_null()) return dflt;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return dflt;
}

long port_of(const ojson& smtp) {
    auto it = smtp.find("port");
    if (it == smtp.end() || it->is_null()) return 587;
    if (it->is_number_integer()) return it->get<long>();
    // A numeric text, as YAML may give it; anything else is the caller's error.
    if (auto n = base::whole_number<long>(base::trim(it->get<std::string>()))) return *n;
    throw std::invalid_argument("not a port number");
}

// Header values come partly from the backend's command: no line breaks may reach
// the mail header, and non-ASCII text is carried as an RFC 2047 encoded word.
std::string header_text(const std::string& value) {
    std::string flat;
    bool ascii = true;
    for (char c : value) {
        // CR and LF each become one blank, so "A\r\nB" turns into "A  B" and cannot start a new
        // header line.
        if (c == '\r' || c == '\n') {
            flat += ' ';
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        flat += c;
    }
    if (ascii) return flat;
    // The whole flattened text is encoded, not just its non-ASCII characters.
    return "=?utf-8?b?" + smtp::base64(flat) + "?=";
}

// An address as the SMTP envelope takes it; refuses what could split the command.
bool plain_address(const std::string& a) {
    if (a.empty()) return false;
    for (char c : a) {
        if (c == '\r' || c == '\n' || c == '<' || c == '>' || c == ' ' || c == '\t') return false;
    }
    return true;
}

std::string rfc2822_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm = base::utc_calendar(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Gives two hex digits per byte, so 12 bytes make 24 characters.
std::string random_hex(std::size_t bytes) {
    std::string r(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : r) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Uses the sender's domain for the right-hand side; a sender without an at sign, such as a bare
// login name, gets "ovrin.local".
std::string message_id(const std::string& from) {
    auto at = from.find('@');
    return "<" + random_hex(12) + "@" + (at == std::string::npos ? std::string("ovrin.local") : from.substr(at + 1)) +
           ">";
}

// Quoted-printable (RFC 2045) with CRLF line ends and lines of at most 76.
std::string quoted_printable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out, line;
    auto put = [&](const std::string& piece) {
        // The limit is 75, not 76, to leave room for the "=" of a soft line break. A piece is
        // added whole, so an escape such as =C3 is never split over two lines.
        if (line.size() + piece.size() > 75) {
            out += line + "=\r\n";
            line.clear();
        }
        line += piece;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += line + "\r\n";
            line.clear();
            continue;
        }
        // Drops the CR of a CRLF pair because the LF that follows writes both characters. A lone
        // CR is escaped as =0D.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        // A blank or tab at the end of a line is escaped (=20 or =09), since mail transport may
        // strip trailing white space.
        bool line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
        bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
        if (plain)
            put(std::string(1, static_cast<char>(c)));
        else
            put(std::string{'=', hex[c >> 4], hex[c & 15]});
    }
    // The last line gets no line end here; mime_message adds it before the next boundary.
    return out + line;
}

// Base64 in lines of 76, for an attachment.
std::string base64_lines(const std::string& data) {
    std::string b = smtp::base64(data), out;
    // 100 bytes make 136 base64 characters, hence one line of 76 and one of 60. Every line ends in
    // CRLF, so the caller adds none.
    for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
    return out;
}

// The attachment's file name parameter: quoted when plain ASCII, else in the
// encoded form of RFC 2231.
std::string filename_param(const std::string& name) {
    bool plain = true;
    for (unsigned char c : name)
        if (c < 32 || c >= 127 || c == '"' || c == '\\') plain = false;
    if (plain) return "filename=\"" + name + "\"";
    return "filename*=utf-8''" + base::percent_encoded(name, ".-_");
}

// multipart/mixed { multipart/alternative { text/plain, text/html }, the attachment }
std::string mime_message(const MailTexts& texts, const std::string& from, const std::string& to,
                         const std::string& attachment, const std::string& attachment_name) {
    // Neither boundary can occur inside an encoded body: quoted-printable never has "_" right
    // after "=", and base64 has no "_" at all.
    const std::string mixed = "=_ovrin_" + random_hex(12), alt = "=_ovrin_" + random_hex(12);
    std::string m;
    m += "Subject: " + header_text(texts.subject) + "\r\n";
    // The addresses go in as they are, without header_text. This relies on send_client_conf having
    // passed them through plain_address first.
    m += "From: " + from + "\r\n";
    m += "To: " + to + "\r\n";
    m += "Date: " + rfc2822_date() + "\r\n";
    m += "Message-ID: " + message_id(from) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
    m += "--" + mixed + "\r\nContent-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
    // Plain text comes before HTML because readers of multipart/alternative show the last version
    // they support.
    m += "--" + alt + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += quoted_printable(texts.plain) + "\r\n";
    m += "--" + alt + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += quoted_printable(texts.html) + "\r\n";
    // The inner multipart must be closed, with the trailing "--", before the outer boundary opens
    // the attachment.
    m += "--" + alt + "--\r\n\r\n";
    m += "--" + mixed + "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; " +
         filename_param(attachment_name) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    m += base64_lines(attachment);
    m += "--" + mixed + "--\r\n";
    return m;
}

}  // namespace

MailTexts mail_texts(const std::string& lang, const std::string& kind, const std::string& client,
                     const std::string& vpn_name, const std::string& user, const std::optional<std::string>& subject) {
    const Texts& t = base::starts_with(base::lower(lang), "es") ? SPANISH : ENGLISH;
    MailTexts out;
    // A given subject is used alone, without the client's name. Otherwise the result looks like:
    // New VPN client "laptop". Any kind other than "cert" takes the new-client wording.
    out.subject = subject ? *subject
                          : std::string(kind == "cert" ? t.subject_cert : t.subject_new) + " \"" + client + "\"";
    out.plain = PLAIN;
    out.html = base::format_named(t.html, {{"user", user}, {"client", client}, {"vpn_name", vpn_name}});
    return out;
}

bool send_client_conf(const ojson& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user, const std::filesystem::path& conf_path,
                      const std::string& lang, const std::string& kind, const std::optional<std::string>& subject) {
    // Build everything first: a missing file is the caller's error, not a mail failure.
    std::ifstream in(conf_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + conf_path.string());
    std::string attachment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + conf_path.string());

    MailTexts texts = mail_texts(lang, kind, client, vpn_name, user, subject);
    std::string host = base::member_text(smtp, "host");
    std::string user_name = base::member_text(smtp, "user");
    std::string password = base::member_text(smtp, "password");
    std::string from = base::member_text(smtp, "from");
    if (from.empty()) from = user_name;
    bool use_ssl = flag_of(smtp, "use_ssl", false);
    bool use_tls = flag_of(smtp, "use_tls", true);
    bool verify = flag_of(smtp, "verify_ssl", true);
    std::string ca_file = base::member_text(smtp, "ca_file");
    std::string attachment_name = client + ".conf";

    auto fail = [&](const std::string& error) {
        log()->error("Could not send email to {}: {}", to, error);
        return false;
    };
    smtp::Server server;
    server.host = host;
    server.implicit_tls = use_ssl;
    server.starttls = use_tls;
    server.user = user_name;
    server.password = password;
    server.tls = tls::Policy{verify, verify ? ca_file : std::string()};
    server.timeout = TIMEOUT;
    try {
        server.port = port_of(smtp);
    } catch (const std::exception&) {
        return fail("bad SMTP port " + base::member_text(smtp, "port"));
    }
    if (!plain_address(to)) return fail("invalid recipient address");
    if (!from.empty() && !plain_address(from)) return fail("invalid sender address");
    try {
        smtp::send(server, from, to, mime_message(texts, from, to, attachment, attachment_name));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return true;
}

}  // namespace ovrin::tandrel::websocket
