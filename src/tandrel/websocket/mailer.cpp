#include "tandrel/websocket/mailer.h"

#include "base/log.h"
#include "base/text.h"
#include "tandrel/websocket/https.h"
#include "tandrel/curl_tls.h"

#include <curl/curl.h>
#include <openssl/evp.h>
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

constexpr long TIMEOUT_MS = 20000;

const base::Logger& log() {
    static const base::Logger l = base::logger("tandrel.websocket.mailer");
    return l;
}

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

std::string text_of(const ojson& smtp, const char* key) {
    auto it = smtp.find(key);
    if (it == smtp.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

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
    return std::stol(it->get<std::string>());  // a numeric text, as YAML may give it
}

// Header values come partly from the backend's command: no line breaks may reach
// the mail header, and non-ASCII text is carried as an RFC 2047 encoded word.
std::string header_text(const std::string& value) {
    std::string flat;
    bool ascii = true;
    for (char c : value) {
        if (c == '\r' || c == '\n') {
            flat += ' ';
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        flat += c;
    }
    if (ascii) return flat;
    std::string out(4 * ((flat.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(flat.data()), static_cast<int>(flat.size()));
    out.resize(static_cast<std::size_t>(n));
    return "=?utf-8?b?" + out + "?=";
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
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

std::string message_id(const std::string& from) {
    unsigned char r[12];
    RAND_bytes(r, sizeof r);
    std::string id;
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : r) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    auto at = from.find('@');
    return "<" + id + "@" + (at == std::string::npos ? std::string("ovrin.local") : from.substr(at + 1)) + ">";
}

struct Mail {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h{curl_easy_init(), &curl_easy_cleanup};
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime{nullptr, &curl_mime_free};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt{nullptr, &curl_slist_free_all};
};

void append(std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>& list, const std::string& line) {
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (!l) throw std::runtime_error("out of memory");
    list.release();
    list.reset(l);
}

}  // namespace

MailTexts mail_texts(const std::string& lang, const std::string& kind, const std::string& client,
                     const std::string& vpn_name, const std::string& user, const std::optional<std::string>& subject) {
    const Texts& t = base::starts_with(base::lower(lang), "es") ? SPANISH : ENGLISH;
    MailTexts out;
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
    std::string host = text_of(smtp, "host");
    std::string user_name = text_of(smtp, "user");
    std::string password = text_of(smtp, "password");
    std::string from = text_of(smtp, "from");
    if (from.empty()) from = user_name;
    bool use_ssl = flag_of(smtp, "use_ssl", false);
    bool use_tls = flag_of(smtp, "use_tls", true);
    bool verify = flag_of(smtp, "verify_ssl", true);
    std::string ca_file = text_of(smtp, "ca_file");
    std::string attachment_name = client + ".conf";

    auto fail = [&](const std::string& error) {
        log()->error("Could not send email to {}: {}", to, error);
        return false;
    };
    long port = 0;
    try {
        port = port_of(smtp);
    } catch (const std::exception&) {
        return fail("bad SMTP port " + text_of(smtp, "port"));
    }
    if (!plain_address(to)) return fail("invalid recipient address");
    if (!from.empty() && !plain_address(from)) return fail("invalid sender address");

    ensure_curl_ready();
    Mail m;
    if (!m.h) return fail("could not start an SMTP transfer");
    CURL* h = m.h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    try {
        std::string url = std::string(use_ssl ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, TIMEOUT_MS);
        // Implicit TLS never tries STARTTLS; on a plain connection STARTTLS is
        // required once asked for, so a server that drops it cannot get the password.
        if (!use_ssl) curl_easy_setopt(h, CURLOPT_USE_SSL, use_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
        set_tls_checks(h, verify, ca_file);
        if (!user_name.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, user_name.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
        }
        std::string mail_from = "<" + from + ">";
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
        append(m.rcpt, "<" + to + ">");
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, m.rcpt.get());

        append(m.headers, "Subject: " + header_text(texts.subject));
        append(m.headers, "From: " + from);
        append(m.headers, "To: " + to);
        append(m.headers, "Date: " + rfc2822_date());
        append(m.headers, "Message-ID: " + message_id(from));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, m.headers.get());

        // multipart/mixed { multipart/alternative { text/plain, text/html }, attachment }
        m.mime.reset(curl_mime_init(h));
        curl_mime* alt = curl_mime_init(h);
        curl_mimepart* part = curl_mime_addpart(alt);
        curl_mime_data(part, texts.plain.data(), texts.plain.size());
        curl_mime_type(part, "text/plain; charset=utf-8");
        curl_mime_encoder(part, "quoted-printable");
        part = curl_mime_addpart(alt);
        curl_mime_data(part, texts.html.data(), texts.html.size());
        curl_mime_type(part, "text/html; charset=utf-8");
        curl_mime_encoder(part, "quoted-printable");
        part = curl_mime_addpart(m.mime.get());
        curl_mime_subparts(part, alt);  // owned by the part from here on
        curl_mime_type(part, "multipart/alternative");

        part = curl_mime_addpart(m.mime.get());
        curl_mime_data(part, attachment.data(), attachment.size());
        curl_mime_type(part, "application/octet-stream");
        curl_mime_filename(part, attachment_name.c_str());
        curl_mime_encoder(part, "base64");  // curl adds "Content-Disposition: attachment; filename=..."
        curl_easy_setopt(h, CURLOPT_MIMEPOST, m.mime.get());
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    return true;
}

}  // namespace ovrin::tandrel::websocket
