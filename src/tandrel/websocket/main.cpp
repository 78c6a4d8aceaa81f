#include "tandrel/websocket/main.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "tandrel/wireguard/native.h"
#include "tandrel/cli/options.h"
#include "tandrel/runtime/agent_runtime.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/settings/version.h"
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
    return std::make_shared<NotifyContext>(std::move(settings), device_token, email, std::move(ws_token),
                                           std::move(backend), std::move(o.upnp_service), std::move(o.hooks));
}

NotifyService::NotifyService(ContextPtr c) : service::AsyncService("NotifyService"), ctx(std::move(c)) {}

// Stops the service while ctx still exists, since members are destroyed only after this body has
// run.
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
        c->update([](ChannelState& st) { st.status_connected = false; });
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

const options::Command& command() {
    using options::Takes;
    static const options::Command c{
        "notify",
        "Connects this VPN server to Ovrin (status and commands).",
        {
            {{"-t", "--token"}, Takes::Value, "TOKEN", "Device token (Ovrin.token).", "None"},
            {{"-e", "--email"}, Takes::Value, "EMAIL", "Owner's email address.", "None"},
            {{"--ws-token"}, Takes::Value, "WS_TOKEN", "Token already encrypted by the backend (no local key needed).",
             "None"},
            {{"--key-file"}, Takes::Value, "KEY_FILE", "File with the shared key (defaults to the one in config.yaml).",
             "None"},
            {{"--config"}, Takes::Value, "CONFIG", "Path to config.yaml.", "None"},
            {{"--backend-url"}, Takes::Value, "BACKEND_URL",
             std::string("Backend host (e.g. ") + config::DEFAULT_BACKEND + ").", "None"},
            {{"--no-verify-ssl"}, Takes::Nothing, "", "Do not verify the TLS certificate (testing only).", "False"},
            {{"--version"}, Takes::Nothing, "", "Package version.", "False"},
        },
        {},
        {},
        true,
        {.attached_values = true,
         .dash_values = true,
         .help_with_value = false,
         .first_unknown_fails = true,
         .plain_quotes = true,
         .naming = options::Dialect::Naming::LastFlag,
         .wrap = options::Dialect::Wrap::None},
    };
    return c;
}

// Parses argv; on a usage error prints the message and returns nullopt.
std::optional<CliOptions> parse(int argc, char** argv) {
    options::Parsed p;
    try {
        p = options::parse(command(), argc, argv);
    } catch (const options::UsageError& e) {
        options::usage_failure(command(), e);
        return std::nullopt;
    }
    CliOptions opts;
    opts.help = p.help;
    opts.token = p.value("token");
    opts.email = p.value("email");
    opts.ws_token = p.value("ws-token");
    opts.key_file = p.value("key-file");
    opts.config = p.value("config");
    opts.backend_url = p.value("backend-url");
    opts.no_verify_ssl = p.has("no-verify-ssl");
    opts.version = p.has("version");
    return opts;
}

// A variable that is set but empty counts as not set, so the search for credentials goes on.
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
        std::cout << options::help(command());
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

        // Without a user session the coordinator never asks for a relay, but it
        // follows the backend's relay and plan orders and keeps a relay tunnel
        // it finds on disk healthy.
        runtime::AgentRuntime agent(settings, nullptr, base::logger("tandrel.relay_mode"));
        websocket::ChannelHooks hooks;
        hooks.on_unlinked = [settings = agent.settings(), backend = agent.backend()] {
            withdrawal::retirar_equipo(settings, backend);
        };
        try {
            agent.build_channels(*token, *email, ws_token, std::move(hooks));
        } catch (const std::exception& e) {
            std::cerr << base::log_safe(e.what()) << "\n";
            return 1;
        }
        agent.make_coordinator();
        agent.adopt_disk_mode("This machine serves through a relay; keeping the tunnel up.");
        agent.start_checker();
        agent.run_channels();
        agent.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << base::log_safe(e.what()) << "\n";
        return 1;
    }
}

}  // namespace ovrin::tandrel::websocket
