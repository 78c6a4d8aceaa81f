/*
 * Delivers one mail over one connection as a strict dialogue: a command is written, then its whole
 * answer is read and checked before the next goes out. send() drives the order: greeting, EHLO,
 * the optional TLS upgrade with a second EHLO, login, envelope, message, QUIT. A refusal, other
 * than of EHLO or QUIT, ends the exchange with SmtpError. The extensions listed after EHLO decide
 * whether the upgrade can go ahead and which login is used.
 */
#include "tandrel/transport/smtp.h"

#include <openssl/evp.h>
#include <cctype>
#include <chrono>
#include <set>
#include <vector>

#include "base/host_name.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/transport/connection.h"

namespace ovrin::tandrel::smtp {

namespace {

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after each code

    std::string text() const { return std::to_string(code) + " " + base::join(lines, " "); }
};

// The name this machine greets with: its host name when that is a plain DNS
// name, else the one every server takes.
std::string greeting_name() {
    const std::string name = base::host_name();
    if (name.empty()) return "localhost";
    for (char c : name) {
        // The ranges are spelled out, so the locale has no say. A name such as "my_pc" fails on
        // the underscore and becomes localhost.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return "localhost";
    }
    return name;
}

// Holds only a reference, so the connection must outlive the session. TLS may start underneath
// between two commands, as nothing read earlier is kept here.
class Session {
public:
    Session(net::Connection& c) : c_(c) {}

    Reply read() {
        Reply r;
        for (;;) {
            std::string line = c_.read_line(4096);
            // Three digits, then a space, a hyphen or nothing. The substr and index accesses below
            // rely on this check.
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
                (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
                throw SmtpError("not an SMTP answer from " + c_.peer() + ": " + base::repr(line));
            int code = base::whole_number<int>(line.substr(0, 3)).value_or(0);
            // Code 0 stands for no line read yet; later lines must repeat the first one's code.
            if (r.code != 0 && code != r.code) throw SmtpError("mixed SMTP answer from " + c_.peer());
            r.code = code;
            r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
            // "250-SIZE" promises another line; "250 OK" or a bare "250" ends the reply.
            if (line.size() == 3 || line[3] == ' ') return r;
        }
    }

    // Sends one command and expects an answer of the given class (2: done,
    // 3: go on). `shown` stands for the command in errors (never a secret).
    Reply command(const std::string& line, const std::string& shown, int expected_class = 2) {
        c_.write(line + "\r\n");
        return expect(shown, expected_class);
    }

    Reply expect(const std::string& shown, int expected_class = 2) {
        Reply r = read();
        // Only the first digit counts: 250 and 235 both give 2, 354 gives 3.
        if (r.code / 100 != expected_class) throw SmtpError(shown + " answered " + r.text());
        return r;
    }

    // EHLO, or HELO for a server that knows no extensions. The extensions in capitals.
    std::set<std::string> hello(const std::string& name) {
        // Not sent through command(), because a refusal here is no error yet but leads to HELO.
        c_.write("EHLO " + name + "\r\n");
        Reply r = read();
        std::set<std::string> ext;
        if (r.code / 100 != 2) {
            command("HELO " + name, "HELO");
            return ext;
        }
        for (std::size_t i = 1; i < r.lines.size(); ++i) ext.insert(base::upper(base::trim(r.lines[i])));
        return ext;
    }

private:
    net::Connection& c_;
};

// "AUTH PLAIN LOGIN" and "AUTH=LOGIN" both offer LOGIN.
bool offers_login(const std::set<std::string>& ext, const std::string& mechanism) {
    for (const auto& e : ext) {
        // The separator check keeps out longer keywords that merely begin with AUTH; the
        // mechanisms start at index 5.
        if (!base::starts_with(e, "AUTH") || e.size() < 5 || (e[4] != ' ' && e[4] != '=')) continue;
        for (const auto& m : base::split(e.substr(5), ' '))
            if (m == mechanism) return true;
    }
    return false;
}

// The message as DATA carries it: CRLF line ends, a leading dot doubled, the final dot line.
std::string data_text(const std::string& message) {
    // For example ".a\nb" becomes "..a\r\nb\r\n.\r\n", and an empty message gives the dot line
    // alone.
    std::string out;
    out.reserve(message.size() + message.size() / 50 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (line_start && c == '.') out += '.';
        line_start = false;
        if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;  // written with the \n
        if (c == '\n' || c == '\r') {
            out += "\r\n";
            line_start = true;
            continue;
        }
        out += c;
    }
    // Only an unfinished last line gets a line end, so no blank line is added to the mail.
    if (!line_start) out += "\r\n";
    return out + ".\r\n";
}

}  // namespace

std::string base64(std::string_view data) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize below drops the NUL again.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void send(const Server& server, const std::string& from, const std::string& to, const std::string& message) {
    const auto limit = std::chrono::duration_cast<net::Connection::Clock::duration>(
        std::chrono::duration<double>(server.timeout));
    // The limit becomes one fixed moment here, so a slow step uses up the time of those after it.
    net::Connection c(net::Connection::Clock::now() + limit);
    c.open(server.host, std::to_string(server.port));
    if (server.implicit_tls) c.start_tls(server.tls);
    Session s(c);
    s.expect("the greeting");
    const std::string name = greeting_name();
    std::set<std::string> ext = s.hello(name);
    if (!server.implicit_tls && server.starttls) {
        if (!ext.count("STARTTLS")) throw SmtpError("the server at " + c.peer() + " offers no STARTTLS");
        s.command("STARTTLS", "STARTTLS");
        c.start_tls(server.tls);
        // The first list arrived unencrypted, so it is replaced whole and the login goes by the
        // new one.
        ext = s.hello(name);
    }
    if (!server.user.empty()) {
        if (offers_login(ext, "PLAIN")) {
            // PLAIN is one string: an empty identity, NUL, user, NUL, password. The leading NUL
            // needs the count form, since a "\0" literal would convert to an empty string.
            s.command("AUTH PLAIN " + base64(std::string(1, '\0') + server.user + '\0' + server.password), "AUTH PLAIN");
        } else if (offers_login(ext, "LOGIN")) {
            s.command("AUTH LOGIN", "AUTH LOGIN", 3);
            s.command(base64(server.user), "AUTH LOGIN (user)", 3);
            s.command(base64(server.password), "AUTH LOGIN (password)");
        } else {
            throw SmtpError("the server at " + c.peer() + " offers no login this client knows (PLAIN, LOGIN)");
        }
    }
    s.command("MAIL FROM:<" + from + ">", "MAIL FROM");
    s.command("RCPT TO:<" + to + ">", "RCPT TO");
    s.command("DATA", "DATA", 3);
    c.write(data_text(message));
    // The server answers only after the final dot line; the mail counts as accepted once this
    // passes.
    s.expect("the message");
    try {
        s.command("QUIT", "QUIT");
    } catch (const std::exception&) {
        // The message is taken; how the server says goodbye does not matter.
    }
}

}  // namespace ovrin::tandrel::smtp
