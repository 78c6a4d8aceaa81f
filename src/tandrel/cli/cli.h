// `ovrin`: the everyday command of a Linux machine without a screen that serves the
// account. The server is three systemd units that start and stop together: the
// WireGuard server's wg-quick@ unit and the agent's ovrin-upnp and ovrin-notify.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tandrel/settings/config.h"

namespace ovrin::tandrel::cli {

using config::Settings;
using ojson = nlohmann::ordered_json;

// Exit statuses.
inline constexpr int OK = 0;            // serving
inline constexpr int SIN_VINCULAR = 1;  // not linked (also: failures)
inline constexpr int PARADO = 2;        // linked but stopped
inline constexpr int SIN_SYSTEMD = 3;   // systemd not in charge (container, WSL, another init)

inline constexpr double FRESCO_AGENTE = 90;  // seconds estado.json counts as current
inline constexpr double UPNP_FRESH = 300;     // seconds upnp_estado.json counts as current

// How text reaches the screen: colours only on a terminal, the middle dot only
// where the output's encoding can write it.
struct Style {
    bool color = false;
    bool unicode = true;

    std::string sep() const { return unicode ? "  \u00b7  " : "  |  "; }
    std::string green(const std::string& s) const { return paint("\033[32m", s); }
    std::string red(const std::string& s) const { return paint("\033[31m", s); }
    std::string grey(const std::string& s) const { return paint("\033[90m", s); }
    std::string bold(const std::string& s) const { return paint("\033[1m", s); }
    std::string amber(const std::string& s) const { return paint("\033[33m", s); }

private:
    std::string paint(const char* code, const std::string& s) const { return color ? code + s + "\033[0m" : s; }
};

// Style for standard output as it is now (terminal? encoding?).
Style style_for_stdout();

// What `unlink` needs of the backend: the setup command's client signs in and
// unregisters the machine. A refusal throws Refused (its message is shown as is);
// any other error counts as the backend being unreachable.
class AccountLink {
public:
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    virtual ~AccountLink() = default;
    virtual void login(const std::string& email, const std::string& password) = 0;
    virtual void unregister(const std::string& device_id) = 0;
};
using AccountLinkFactory = std::function<std::unique_ptr<AccountLink>(const Settings&)>;
// The default is the setup command's backend client; tests install their own.
void set_account_link_factory(AccountLinkFactory factory);

struct Context;

// `ovrin qr NAME [--png FILE]`, as parsed.
struct QrRequest {
    std::string name;
    std::optional<std::filesystem::path> png;
};
using QrCommand = std::function<int(const Settings&, const QrRequest&, Context&)>;

// Everything a sub-command touches outside itself, so tests can drive it.
struct Context {
    std::ostream* out;
    std::ostream* err;
    std::istream* in;
    bool is_root = true;
    Style style;
    std::function<double()> now;  // seconds since the Unix epoch
    std::string host, arch;       // shown in the status header
    AccountLinkFactory account;   // for unlink; empty: not available
    QrCommand qr;                 // for qr; empty: not available (it lives in ovrin_qr)
    int columns = 0;              // the terminal's width when standard output is one, else 0
};
Context default_context();

// ---- leaving the machine clean -------------------------------------------------

// Package removal: everything this program left on the machine.
int desinstalar(const Settings& settings, Context& ctx);

// ---- the command --------------------------------------------------------------

// Where `status` gets what the agent's modules know (tandrel/cli/status.h).
struct StatusSources;

// Runs `ovrin` with the arguments after the program name; `status` asks the
// agent's modules, or `sources`.
int run(const std::vector<std::string>& args, Context& ctx);
int run(const std::vector<std::string>& args, Context& ctx, const StatusSources& sources);
// `ovrin` itself passes the qr sub-command (qr_command); without it, qr says it
// is not in this build.
int main_cli(int argc, char** argv, QrCommand qr = {});

// `ovrin qr`: the client's configuration as a QR code on the terminal, or as a
// PNG file written owner-only. Defined in the ovrin_qr library.
int qr_command(const Settings& settings, const QrRequest& request, Context& ctx);

// `ovrin setup ...`: the setup command with the rest of the command line.
int run_setup(const std::vector<std::string>& args);

}  // namespace ovrin::tandrel::cli
