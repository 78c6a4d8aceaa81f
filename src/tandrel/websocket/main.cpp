#include "tandrel/websocket/main.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "tandrel/wireguard/native.h"
#include "tandrel/relay_mode.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/version.h"
#include "tandrel/websocket/ovrin_manager.h"
#include "tandrel/websocket/token.h"
#include "tandrel/websocket/worker.h"

namespace ovrin::tandrel::websocket {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

base::Logger& log() {
    static base::Logger l = base::logger("tandrel.websocket.main");
    return l;
}

}  // namespace

ContextPtr build_context(const std::string& device_token, const std::string& email, ContextOptions o) {
    config::Settings settings = o.settings ? std::move(*o.settings) : config::Settings::load();
    std::string ws_token = build_ws_token(device_token, email, o.ws_token, o.key, settings.key_file());
    auto backend = o.backend ? o.backend : wireguard::get_backend(settings);
    auto ctx = std::make_shared<NotifyContext>(std::move(settings), device_token, email, std::move(ws_token),
                                               std::move(backend), std::move(o.upnp_service));
    ctx->on_relay_change = std::move(o.on_relay_change);
    ctx->on_plan_change = std::move(o.on_plan_change);
    return ctx;
}

NotifyService::NotifyService(ContextPtr c) : service::AsyncService("NotifyService"), ctx(std::move(c)) {}

NotifyService::~NotifyService() { stop(); }

awaitable<void> NotifyService::main() {
    using namespace asio::experimental::awaitable_operators;
    auto c = ctx;  // the loops and their worker calls share the context, not the service
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Only the start waits for the network; later outages are each channel's reconnection.
    for (;;) {
        auto probe = [c] { return c->ext.there_is_connection(); };
        if (co_await blocking(std::move(probe))) break;
        log()->info("Waiting for Internet connection...");
        c->set_state("status_connected", false);
        timer.expires_after(c->timing.network_wait);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::exception_ptr err;
    try {
        co_await (status_loop(c) && command_loop(c));
    } catch (...) {
        err = std::current_exception();
    }
    // Both loops end by cancellation; report that as one, not as their pair.
    co_await detail::rethrow_if_cancelled(nullptr);
    if (err) std::rethrow_exception(err);
}

namespace {

struct CliOptions {
    std::optional<std::string> token, email, ws_token, key_file, config, backend_url;
    bool no_verify_ssl = false;
    bool version = false;
    bool help = false;
};

struct OptionRow {
    std::string short_name, long_name, metavar, help;
    std::optional<std::string> CliOptions::*value;  // null for flags
    bool CliOptions::*flag;
};

const std::vector<OptionRow>& option_table() {
    static const std::vector<OptionRow> table = {
        {"-t", "--token", "TOKEN", "Device token (Ovrin.token).", &CliOptions::token, nullptr},
        {"-e", "--email", "EMAIL", "Owner's email address.", &CliOptions::email, nullptr},
        {"", "--ws-token", "WS_TOKEN", "Token already encrypted by the backend (no local key needed).",
         &CliOptions::ws_token, nullptr},
        {"", "--key-file", "KEY_FILE", "File with the shared key (defaults to the one in config.yaml).",
         &CliOptions::key_file, nullptr},
        {"", "--config", "CONFIG", "Path to config.yaml.", &CliOptions::config, nullptr},
        {"", "--backend-url", "BACKEND_URL", std::string("Backend host (e.g. ") + config::DEFAULT_BACKEND + ").",
         &CliOptions::backend_url, nullptr},
        {"", "--no-verify-ssl", "", "Do not verify the TLS certificate (testing only).", nullptr,
         &CliOptions::no_verify_ssl},
        {"", "--version", "", "Package version.", nullptr, &CliOptions::version},
    };
    return table;
}

std::string usage() {
    std::string u = "usage: notify [-h]";
    for (const auto& o : option_table()) {
        std::string name = o.short_name.empty() ? o.long_name : o.short_name;
        u += " [" + name + (o.metavar.empty() ? "" : " " + o.metavar) + "]";
    }
    return u + "\n";
}

std::string help_text() {
    std::string h = usage() + "\nConnects this VPN server to Ovrin (status and commands).\n\noptions:\n";
    auto line = [&](std::string left, const std::string& text) {
        left = "  " + left;
        if (left.size() <= 22)
            h += left + std::string(24 - left.size(), ' ') + text + "\n";
        else
            h += left + "\n" + std::string(24, ' ') + text + "\n";
    };
    line("-h, --help", "show this help message and exit");
    for (const auto& o : option_table()) {
        std::string left;
        if (!o.short_name.empty()) left = o.short_name + (o.metavar.empty() ? "" : " " + o.metavar) + ", ";
        left += o.long_name + (o.metavar.empty() ? "" : " " + o.metavar);
        line(left, o.help + (o.value ? " (default: None)" : " (default: False)"));
    }
    return h;
}

// Parses argv; on a usage error prints the message and returns nullopt.
std::optional<CliOptions> parse(int argc, char** argv) {
    CliOptions opts;
    auto fail = [](const std::string& msg) {
        std::cerr << usage() << "notify: error: " << msg << "\n";
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            opts.help = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            inline_value = arg.substr(2);
            arg = arg.substr(0, 2);
        }
        const OptionRow* option = nullptr;
        for (const auto& o : option_table())
            if (arg == o.long_name || (!o.short_name.empty() && arg == o.short_name)) option = &o;
        if (!option) return fail("unrecognized arguments: " + std::string(argv[i]));
        if (option->flag) {
            if (inline_value) return fail("argument " + option->long_name + ": ignored explicit argument '" + *inline_value + "'");
            opts.*(option->flag) = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc) return fail("argument " + option->long_name + ": expected one argument");
            inline_value = argv[++i];
        }
        opts.*(option->value) = *inline_value;
    }
    return opts;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

int main_cli(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) return 2;
    CliOptions opts = *parsed;
    if (opts.help) {
        std::cout << help_text();
        return 0;
    }
    if (opts.version) {
        std::cout << VERSION << "\n";
        return 0;
    }
    base::keep_memory_compact();
    wireguard::keep_parsed_files(false);
    // Date, time, level and message: the service manager keeps these lines.
    base::set_timed_stderr();

    ojson overrides = ojson::object();
    if (opts.key_file) overrides["key_file"] = *opts.key_file;
    if (opts.backend_url) overrides["backend"]["url"] = *opts.backend_url;
    if (opts.no_verify_ssl) overrides["backend"]["verify_ssl"] = false;

    try {
        config::Settings settings = config::Settings::load(
            opts.config ? std::optional<fs::path>(*opts.config) : std::nullopt, overrides);

        std::optional<std::string> token = opts.token, email = opts.email, ws_token = opts.ws_token;
        if (empty(token)) token = env("OVRIN_TOKEN");
        if (empty(email)) email = env("OVRIN_EMAIL");
        // With both given by options or environment the credentials file stays
        // unread: the channel token then comes from --ws-token or the shared key.
        if (empty(token) || empty(email)) {
            if (auto creds = credentials::load_agent_credentials(settings)) {
                token = creds->value("device_token", "");
                email = creds->value("email", "");
                if (empty(ws_token) && creds->contains("ws_token") && (*creds)["ws_token"].is_string())
                    ws_token = (*creds)["ws_token"].get<std::string>();
            }
        }
        if (empty(token) || empty(email)) {
            std::cerr << "Agent credentials missing: use -t/-e, OVRIN_TOKEN/OVRIN_EMAIL or run 'ovrin setup' "
                         "first. Help: notify -h\n";
            return 2;
        }

        ContextOptions co;
        co.ws_token = ws_token;
        co.settings = settings;
        ContextPtr ctx;
        try {
            ctx = build_context(*token, *email, std::move(co));
        } catch (const std::exception& e) {
            std::cerr << base::log_safe(e.what()) << "\n";
            return 1;
        }
        // Without a user session the coordinator never asks for a relay, but it
        // follows the backend's relay and plan orders and keeps a relay tunnel
        // it finds on disk healthy.
        auto relay = relay_mode::start_for_notify(ctx->settings, ctx->backend);
        ctx->on_relay_change = relay.on_relay_change;
        ctx->on_plan_change = relay.on_plan_change;
        ctx->relay_status = relay.relay_status;
        ctx->on_unlinked = [settings = ctx->settings, backend = ctx->backend] {
            withdrawal::retirar_equipo(settings, backend);
        };
        NotifyService svc(ctx);
        svc.run_forever();
        relay.checker->stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << base::log_safe(e.what()) << "\n";
        return 1;
    }
}

}  // namespace ovrin::tandrel::websocket
