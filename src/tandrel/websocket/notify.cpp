#include "tandrel/websocket/notify.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <system_error>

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

std::chrono::milliseconds seconds_setting(const config::Settings& s, const char* key, double dflt) {
    ojson v = s.get({"notify", key}, dflt);
    double secs = v.is_number() ? v.get<double>() : dflt;
    if (secs < 0) secs = 0;
    return std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

bool flag(const NotifyContext& ctx, const char* key) {
    ojson v = ctx.state(key, false);
    return v.is_boolean() && v.get<bool>();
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
                             std::shared_ptr<service::ThreadService> upnp_service_)
    : settings(std::move(settings_)),
      device_token(std::move(device_token_)),
      email(std::move(email_)),
      ws_token(std::move(ws_token_)),
      backend(std::move(backend_)),
      upnp_service(std::move(upnp_service_)),
      ext(default_externals(settings)),
      timing(timing_from(settings)) {}

ojson NotifyContext::state(const std::string& key, ojson dflt) const {
    std::lock_guard lk(mu_);
    if (key == "last_status" && last_status_) return *last_status_;
    auto it = state_.find(key);
    return it == state_.end() ? dflt : *it;
}

void NotifyContext::set_last_status(std::shared_ptr<const ojson> message) {
    std::lock_guard lk(mu_);
    last_status_ = std::move(message);
    state_.erase("last_status");
}

void NotifyContext::set_state(const std::string& key, ojson value) {
    std::lock_guard lk(mu_);
    if (key == "last_status") last_status_.reset();
    state_[key] = std::move(value);
}

ojson NotifyContext::state_snapshot() const {
    std::lock_guard lk(mu_);
    ojson out = state_;
    if (last_status_) out["last_status"] = *last_status_;
    return out;
}

std::string query(const NotifyContext& ctx) {
    std::string q = "token=" + form_encode(ctx.ws_token);
    try {
        std::string id = ctx.settings.device_id();
        q += "&device_id=" + form_encode(id);
    } catch (const std::exception& e) {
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
    if (diagnosis || ctx.state("upnp").is_null()) ctx.set_state("upnp", ctx.ext.diagnose());
    if (diagnosis || ctx.state("link").is_null()) ctx.set_state("link", ctx.ext.link_info());

    ojson clients = ojson::array();
    try {
        clients = ctx.backend->connected_clients();
    } catch (const std::exception& e) {
        log()->warn("connected_clients: {}", e.what());
    }
    ojson link = ctx.state("link");
    if (link.is_null()) link = ojson::object();
    std::optional<std::string> local_ip = ctx.ext.local_ip();

    ojson msg = ojson::object();
    msg["type"] = "connected_users_update";
    msg["system"] = ctx.ext.system_info(public_ip);
    msg["connected_users"] = std::move(clients);
    msg["ports_status"] = ctx.ext.ports_status(ctx.settings.upnp_conf());
    msg["upnp"] = ctx.state("upnp");
    msg["public_ip"] = public_ip ? ojson(*public_ip) : ojson(nullptr);
    msg["local_ip"] = local_ip ? ojson(*local_ip) : ojson(nullptr);
    msg["link"] = std::move(link);
    msg["device_type"] = ctx.settings.device_type();
    msg["device_id"] = ctx.settings.device_id();
    msg["agent_version"] = VERSION;
    msg["server_running"] = servidor_en_marcha(ctx);
    msg["relay_traffic"] = relay_traffic(ctx);
    return msg;
}

void guardar_estado(NotifyContext& ctx, const ojson& message) {
    ojson relay = ojson::object();
    if (ctx.relay_status) {
        try {
            relay = ctx.relay_status();
        } catch (const std::exception& e) {
            log()->debug("relay status: {}", e.what());
            relay = ojson::object();
        }
    }
    auto member = [&](const char* key, ojson dflt) {
        auto it = message.find(key);
        return it == message.end() || it->is_null() ? dflt : *it;
    };
    ojson st = ojson::object();
    st["ts"] = now_seconds();
    st["status_connected"] = flag(ctx, "status_connected");
    st["commands_connected"] = flag(ctx, "commands_connected");
    st["server_running"] = member("server_running", nullptr);
    st["public_ip"] = member("public_ip", nullptr);
    st["local_ip"] = member("local_ip", nullptr);
    st["link"] = member("link", ojson::object());
    st["upnp"] = member("upnp", ojson::object());
    st["relay"] = relay.is_null() ? ojson::object() : relay;

    fs::path dir = ctx.settings.data_dir();
    fs::path final_path = dir / ESTADO_FILE;
    fs::path tmp = dir / (std::string(ESTADO_FILE) + ".tmp");
    try {
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::system_error(errno, std::generic_category(), "cannot open " + tmp.string());
            out << base::dumps(st);
            out.close();
            if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
        }
        fs::rename(tmp, final_path);  // readers see the old file or the new one, never half of one
    } catch (const std::exception& e) {
        log()->debug("could not save state to {}: {}", final_path.string(), e.what());
        std::error_code ec;
        fs::remove(tmp, ec);
    }
}

void anotar_cierre(NotifyContext& ctx, int close_code) {
    if (close_code != CLOSE_NOT_SERVER) return;
    bool withdraw = false;
    int count = 0;
    ctx.with_state([&](ojson& st) {
        ojson cur = st.value("rechazos_4003", ojson(0));
        count = (cur.is_number_integer() ? cur.get<int>() : 0) + 1;
        st["rechazos_4003"] = count;
        bool already = st.value("retirado", false);
        if (count >= RECHAZOS_PARA_RETIRARSE && !already) {
            st["retirado"] = true;
            withdraw = true;
        }
    });
    log()->warn("Ovrin says this machine is no longer the account's server ({}/{})", count, RECHAZOS_PARA_RETIRARSE);
    if (!withdraw) return;
    log()->warn("This machine no longer serves the account: withdrawing.");
    if (ctx.on_unlinked) {
        try {
            ctx.on_unlinked();
        } catch (const std::exception& e) {
            log()->warn("while withdrawing: {}", e.what());
        }
    }
}

double espera_reconexion(const NotifyContext& ctx) {
    auto d = flag(ctx, "retirado") ? ctx.timing.espera_retirado : ctx.timing.reconnect_delay;
    return std::chrono::duration<double>(d).count();
}

namespace detail {

awaitable<void> rethrow_if_cancelled(const std::exception_ptr& err) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        if (err) std::rethrow_exception(err);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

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
                ctx->set_state("status_connected", true);
                for (long counter = 0;; ++counter) {
                    bool diagnosis = counter % DIAGNOSE_EVERY == 0;
                    // Named closures holding only shared pointers: g++ 12 mishandles
                    // temporaries with non-trivial captures inside co_await.
                    auto build = [ctx, diagnosis] { return std::make_shared<const ojson>(build_status_message(*ctx, diagnosis)); };
                    std::shared_ptr<const ojson> msg = co_await blocking(std::move(build));
                    co_await channel->send(base::dumps(*msg));
                    ctx->set_last_status(msg);
                    auto save = [ctx, msg] {
                        guardar_estado(*ctx, *msg);
                        base::release_free_memory();
                        return true;
                    };
                    co_await blocking(std::move(save));
                    ctx->set_state("rechazos_4003", 0);
                    co_await channel->pause(ctx->timing.status_interval);
                }
            } catch (...) {
                err = std::current_exception();
            }
        }
        co_await detail::rethrow_if_cancelled(err);
        detail::log_channel_end(*ctx, "status", err);
        ctx->set_state("status_connected", false);
        co_await detail::wait_reconnect(*ctx);
    }
}

}  // namespace ovrin::tandrel::websocket
