#include "tandrel/websocket/notify.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/memory.h"
#include "tandrel/transport/tls.h"
#include "tandrel/settings/version.h"
#include "tandrel/websocket/worker.h"

namespace ovrin::tandrel::websocket {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

base::Logger& log() {
    static base::Logger l = base::logger("tandrel.websocket.notify");
    return l;
}

// Reads a setting given in seconds and cuts it to whole milliseconds. 0.25 gives 250 ms, -3 gives
// 0, and a value that is not a number, such as the text "20", gives the default.
std::chrono::milliseconds seconds_setting(const config::Settings& s, const char* key, double dflt) {
    ojson v = s.get({"notify", key}, dflt);
    double secs = v.is_number() ? v.get<double>() : dflt;
    if (secs < 0) secs = 0;
    return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Timing timing_from(const config::Settings& s) {
    return Timing{seconds_setting(s, "status_interval", STATUS_INTERVAL),
                  seconds_setting(s, "reconnect_delay", RECONNECT_DELAY),
                  seconds_setting(s, "espera_retirado", ESPERA_RETIRADO),
                  seconds_setting(s, "network_wait", NETWORK_WAIT)};
}

NotifyContext::NotifyContext(config::Settings settings_, std::string device_token_, std::string email_,
                             std::string ws_token_, std::shared_ptr<wireguard::WireGuardBackend> backend_,
                             std::shared_ptr<service::ThreadService> upnp_service_, ChannelHooks hooks)
    : settings(std::move(settings_)),
      device_token(std::move(device_token_)),
      email(std::move(email_)),
      ws_token(std::move(ws_token_)),
      backend(std::move(backend_)),
      upnp_service(std::move(upnp_service_)),
      ext(default_externals(settings)),
      timing(timing_from(settings)),
      hooks_(std::move(hooks)) {}

ChannelHooks NotifyContext::hooks() const {
    std::lock_guard lk(mu_);
    return hooks_;
}

void NotifyContext::set_hooks(ChannelHooks hooks) {
    std::lock_guard lk(mu_);
    hooks_ = std::move(hooks);
}

ChannelState NotifyContext::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

ojson CommandRecord::to_json() const { return ojson{{"mode", mode}, {"name", name}, {"result", result}}; }

std::string query(const NotifyContext& ctx) {
    std::string q = "token=" + form_encode(ctx.ws_token);
    try {
        std::string id = ctx.settings.device_id();
        q += "&device_id=" + form_encode(id);
    } catch (const std::exception& e) {
        // Without a device id the query carries the token alone, and the connection is still
        // tried.
        log()->warn("device_id: {}", e.what());
    }
    return q;
}

ConnectOptions ws_connect_kwargs(const config::Settings& s) {
    ConnectOptions o;
    o.ping_interval = seconds_setting(s, "ping_interval", PING_INTERVAL);
    o.ping_timeout = seconds_setting(s, "ping_timeout", PING_TIMEOUT);
    const tls::Policy policy = tls::backend_policy(s);
    o.verify_ssl = policy.verify;
    if (!policy.ca_file.empty()) o.ca_file = fs::path(policy.ca_file);
    return o;
}

bool servidor_en_marcha(NotifyContext& ctx) {
    try {
        return ctx.backend->is_running();
    } catch (const std::exception& e) {
        // The backend refuses client configurations while this says false;
        // refusing one that would work is the worse mistake.
        log()->warn("could not determine whether the server is running: {}", e.what());
        return true;
    }
}

// Gives an empty object both when the interface cannot be read and when both counters are zero. 0
// received and 5 sent gives rx 0 and tx 5.
ojson relay_traffic(NotifyContext& ctx) {
    std::pair<long long, long long> t;
    try {
        t = ctx.ext.traffic(RELAY_INTERFACE);
    } catch (const std::exception& e) {
        log()->debug("could not read relay traffic: {}", e.what());
        return ojson::object();
    }
    if (t.first == 0 && t.second == 0) return ojson::object();
    return ojson{{"rx", t.first}, {"tx", t.second}};
}

ojson build_status_message(NotifyContext& ctx, bool diagnosis) {
    std::optional<std::string> public_ip = ctx.ext.public_ip();

    // The full diagnosis and the link are slow; they are refreshed only when asked.
    // A null record counts as none: the next message then asks again.
    std::optional<ojson> upnp, link;
    ctx.read([&](const ChannelState& st) {
        upnp = st.upnp;
        link = st.link;
    });
    if (diagnosis || !upnp) {
        upnp = ctx.ext.diagnose();
        if (upnp->is_null()) upnp.reset();
        ctx.update([&](ChannelState& st) { st.upnp = upnp; });
    }
    if (diagnosis || !link) {
        link = ctx.ext.link_info();
        if (link->is_null()) link.reset();
        ctx.update([&](ChannelState& st) { st.link = link; });
    }

    ojson clients = ojson::array();
    try {
        clients = ctx.backend->connected_clients();
    } catch (const std::exception& e) {
        log()->warn("connected_clients: {}", e.what());
    }
    std::optional<std::string> local_ip = ctx.ext.local_ip();

    ojson msg = ojson::object();
    msg["type"] = "connected_users_update";
    msg["system"] = ctx.ext.system_info(public_ip);
    msg["connected_users"] = std::move(clients);
    msg["ports_status"] = ctx.ext.ports_status(ctx.settings.upnp_conf());
    msg["upnp"] = upnp ? std::move(*upnp) : ojson(nullptr);
    msg["public_ip"] = public_ip ? ojson(*public_ip) : ojson(nullptr);
    msg["local_ip"] = local_ip ? ojson(*local_ip) : ojson(nullptr);
    msg["link"] = link ? std::move(*link) : ojson::object();
    msg["device_type"] = ctx.settings.device_type();
    msg["device_id"] = ctx.settings.device_id();
    msg["agent_version"] = VERSION;
    msg["server_running"] = servidor_en_marcha(ctx);
    msg["relay_traffic"] = relay_traffic(ctx);
    return msg;
}

void guardar_estado(NotifyContext& ctx, const ojson& message) {
    ojson relay = ojson::object();
    if (auto relay_status = ctx.hooks().relay_status) {
        try {
            relay = relay_status();
        } catch (const std::exception& e) {
            log()->debug("relay status: {}", e.what());
            relay = ojson::object();
        }
    }
    auto member = [&](const char* key, ojson dflt) {
        auto it = message.find(key);
        return it == message.end() || it->is_null() ? dflt : *it;
    };
    bool status_connected = false, commands_connected = false;
    ctx.read([&](const ChannelState& s) {
        status_connected = s.status_connected;
        commands_connected = s.commands_connected;
    });
    ojson st = ojson::object();
    st["ts"] = now_seconds();
    st["status_connected"] = status_connected;
    st["commands_connected"] = commands_connected;
    st["server_running"] = member("server_running", nullptr);
    st["public_ip"] = member("public_ip", nullptr);
    st["local_ip"] = member("local_ip", nullptr);
    st["link"] = member("link", ojson::object());
    st["upnp"] = member("upnp", ojson::object());
    st["relay"] = relay.is_null() ? ojson::object() : relay;

    fs::path final_path = ctx.settings.data_dir() / ESTADO_FILE;
    try {
        base::write_atomic(final_path, base::dumps(st));  // readers see the old file or the new one
    } catch (const std::exception& e) {
        log()->debug("could not save state to {}: {}", final_path.string(), e.what());
    }
}

void anotar_cierre(NotifyContext& ctx, int close_code) {
    if (close_code != CLOSE_NOT_SERVER) return;
    bool withdraw = false;
    int count = 0;
    ctx.update([&](ChannelState& st) {
        count = ++st.rechazos_4003;
        if (count >= RECHAZOS_PARA_RETIRARSE && !st.retirado) {
            st.retirado = true;
            withdraw = true;
        }
    });
    log()->warn("Ovrin says this machine is no longer the account's server ({}/{})", count, RECHAZOS_PARA_RETIRARSE);
    if (!withdraw) return;
    log()->warn("This machine no longer serves the account: withdrawing.");
    if (auto on_unlinked = ctx.hooks().on_unlinked) {
        try {
            on_unlinked();
        } catch (const std::exception& e) {
            log()->warn("while withdrawing: {}", e.what());
        }
    }
}

double espera_reconexion(const NotifyContext& ctx) {
    auto d = ctx.read([](const ChannelState& st) { return st.retirado; }) ? ctx.timing.espera_retirado : ctx.timing.reconnect_delay;
    return std::chrono::duration<double>(d).count();
}

namespace detail {

// On cancellation this throws, passing on err or else operation_aborted, which ends the calling
// loop. Otherwise it returns and the caller goes on to reconnect.
awaitable<void> rethrow_if_cancelled(const std::exception_ptr& err) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        if (err) std::rethrow_exception(err);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// err must not be null, since rethrowing a null pointer is undefined. Both loops meet this, as
// their inner loops end only by an exception. Only ConnectionClosed carries a close code, so only
// that case reaches the withdrawal rule.
void log_channel_end(NotifyContext& ctx, const std::string& tag, const std::exception_ptr& err) {
    auto l = tag == "status" ? log() : base::logger("tandrel.websocket.ovrin_manager");
    try {
        std::rethrow_exception(err);
    } catch (const ConnectionClosed& e) {
        l->warn("[{}] connection closed: {}", tag, e.what());
        anotar_cierre(ctx, e.code());
    } catch (const std::exception& e) {
        l->warn("[{}] error: {}", tag, e.what());
    } catch (...) {
        l->warn("[{}] error: unknown", tag);
    }
}

// The delay is read at this point, after log_channel_end may have set retirado, so a withdrawal
// already lengthens this wait.
awaitable<void> wait_reconnect(const NotifyContext& ctx) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(espera_reconexion(ctx))));
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace detail

awaitable<void> status_loop(ContextPtr ctx) {
    const std::string url = ctx->settings.ws_url("ws/ovrin-notify/") + "?" + query(*ctx);
    const ConnectOptions options = ws_connect_kwargs(ctx->settings);
    for (;;) {
        std::exception_ptr err;
        {
            auto channel = ctx->open_channel(co_await asio::this_coro::executor);
            try {
                co_await channel->connect(url, options);
                log()->info("[status] connected to {}", ctx->settings.backend_host());
                ctx->update([](ChannelState& st) { st.status_connected = true; });
                for (long counter = 0;; ++counter) {
                    bool diagnosis = counter % DIAGNOSE_EVERY == 0;
                    // Named closures holding only shared pointers: g++ 12 mishandles
                    // temporaries with non-trivial captures inside co_await.
                    auto build = [ctx, diagnosis] { return std::make_shared<const ojson>(build_status_message(*ctx, diagnosis)); };
                    std::shared_ptr<const ojson> msg = co_await blocking(std::move(build));
                    co_await channel->send(base::dumps(*msg));
                    ctx->update([&msg](ChannelState& st) { st.last_status = msg; });
                    auto save = [ctx, msg] {
                        guardar_estado(*ctx, *msg);
                        base::release_free_memory();
                        return true;
                    };
                    co_await blocking(std::move(save));
                    ctx->update([](ChannelState& st) { st.rechazos_4003 = 0; });
                    co_await channel->pause(ctx->timing.status_interval);
                }
            } catch (...) {
                err = std::current_exception();
            }
        }
        co_await detail::rethrow_if_cancelled(err);
        detail::log_channel_end(*ctx, "status", err);
        ctx->update([](ChannelState& st) { st.status_connected = false; });
        co_await detail::wait_reconnect(*ctx);
    }
}

}  // namespace ovrin::tandrel::websocket
