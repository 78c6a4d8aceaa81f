#include "tandrel/websocket/ovrin_manager.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/websocket/worker.h"

namespace ovrin::tandrel::websocket {

namespace asio = boost::asio;
using asio::awaitable;
using wireguard::WireGuardError;

namespace {

base::Logger& log() {
    static base::Logger l = base::logger("tandrel.websocket.ovrin_manager");
    return l;
}

// A command value as text: strings as they are, anything else in JSON form.
std::string as_text(const ojson& v) {
    if (v.is_string()) return v.get<std::string>();
    // Null becomes a visible word here, so text_or and the optional fields of cmd_add test for
    // null before calling. The number 5 becomes "5".
    if (v.is_null()) return "None";
    return base::dumps(v);
}

// A value that is not an object has no keys, so callers need no type check of their own. A key
// that is present with null still counts as present.
bool has(const ojson& cmd, const char* key) { return cmd.is_object() && cmd.contains(key); }

// The default stands in for a missing or null key only. An empty string is returned as it is, so
// callers that need a non-empty value test for that themselves.
std::string text_or(const ojson& cmd, const char* key, const std::string& dflt) {
    if (!has(cmd, key) || cmd.at(key).is_null()) return dflt;
    return as_text(cmd.at(key));
}

// The handlers that need a name call this first, so a command without one fails before anything
// has been changed. The exception becomes "ERROR" in handle_message.
std::string required_name(const ojson& cmd) {
    if (!has(cmd, "name")) throw std::runtime_error("'name'");
    return as_text(cmd.at("name"));
}

// Whole days of validity; anything unusable (missing, null, 0, empty, not a
// number) means the default.
int days_of(const ojson& cmd) {
    if (!has(cmd, "days_expiration")) return DEFAULT_DAYS;
    const ojson& v = cmd.at("days_expiration");
    long long days = 0;
    if (v.is_boolean()) {
        days = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer()) {
        days = v.get<long long>();
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (d > -1e9 && d < 1e9) days = static_cast<long long>(d);
    } else if (v.is_string()) {
        std::string s = base::trim(v.get<std::string>());
        std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        bool digits = i < s.size() && s.size() - i <= 9 &&
                      std::all_of(s.begin() + static_cast<long>(i), s.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits) days = base::whole_number<long long>(s).value_or(0);
    }
    if (days == 0 || days > 1'000'000 || days < -1'000'000) return DEFAULT_DAYS;
    return static_cast<int>(days);
}

std::string token_of(const NotifyContext& ctx, const ojson& cmd) {
    return has(cmd, "token") ? as_text(cmd.at("token")) : ctx.device_token;
}

// Only the JSON string "OK" counts as success. A map with "error", which is how the post function
// reports a failure, is therefore treated like a refusal by the backend.
bool is_ok(const ojson& result) { return result.is_string() && result.get<std::string>() == "OK"; }

std::string result_text(const ojson& result) { return result.is_string() ? result.get<std::string>() : base::dumps(result); }

ojson post(NotifyContext& ctx, const std::string& path, const FormFields& fields,
           const std::optional<PostFile>& file = std::nullopt) {
    return ctx.ext.post(ctx.settings.http_url(path), fields, file, post_options(ctx.settings));
}

// The command names a recipient: an empty or null `email` names nobody, and the
// configuration then goes the upload way (cert) or is not mailed (add).
bool has_email(const ojson& cmd) { return !text_or(cmd, "email", "").empty(); }

// "john" / "JOHN" -> "John".
std::string capitalize(const std::string& s) {
    std::string out = base::lower(s);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Callers must have checked has_email first: at() throws when the command has no email key.
bool mail_conf(NotifyContext& ctx, const ojson& smtp, const ojson& cmd, const std::string& name, const fs::path& conf,
               const std::string& kind, const std::optional<std::string>& subject) {
    return ctx.ext.mail(smtp, as_text(cmd.at("email")), name, text_or(cmd, "vpn_name", ""),
                        capitalize(text_or(cmd, "user", "")), conf, text_or(cmd, "LANG", "es"), kind, subject);
}

// The subject the web view chose for new-client mails, when it sent one.
std::optional<std::string> custom_subject(const ojson& cmd, const std::string& name) {
    // Goes down one level per key and gives up at the first level that is missing or not an
    // object. With the text Welcome and the client ana, the subject is Welcome "ana".
    const ojson* v = &cmd;
    for (const char* key : {"index_content", "emails", "new_client_certificate"}) {
        if (!v->is_object() || !v->contains(key)) return std::nullopt;
        v = &v->at(key);
    }
    if (v->is_null()) return std::nullopt;
    return as_text(*v) + " \"" + name + "\"";
}

fs::path record_conf(NotifyContext& ctx, const wireguard::ClientRecord& rec) {
    return rec.conf_path ? *rec.conf_path : ctx.backend->client_conf_path(rec.name);
}

// Brings the file up to date first, which may recreate the client, and only then looks for it.
// With the error_code overload, a file system error reads as a missing file and gives the same
// WireGuardError.
fs::path existing_conf(NotifyContext& ctx, const std::string& name) {
    fs::path conf = conf_al_dia(ctx, name);
    std::error_code ec;
    if (!fs::exists(conf, ec)) throw WireGuardError("Config for client '" + name + "' does not exist.");
    return conf;
}

void remember(NotifyContext& ctx, const ojson& cmd, const std::string& mode, const std::string& result) {
    CommandRecord entry{mode, has(cmd, "name") ? cmd.at("name") : ojson(nullptr), result};
    ctx.update([&](ChannelState& st) {
        st.commands.push_back(std::move(entry));
        if (st.commands.size() > HISTORY_SIZE)
            st.commands.erase(st.commands.begin(), st.commands.end() - static_cast<std::ptrdiff_t>(HISTORY_SIZE));
    });
}

std::string agent_ready_frame() { return base::dumps(ojson{{"type", "text"}, {"content", "agent ready"}}); }

}  // namespace

std::optional<ojson> parse_command(const std::string& frame) {
    auto doc = base::try_parse_json(frame, base::JsonTop::Any, {base::JSON_MAX_BYTES, MAX_NESTING});
    if (!doc) {
        log()->warn("[commands] non-JSON message: {}", base::repr(base::first_chars(frame, 200)));
        return std::nullopt;
    }
    if (!doc->is_object()) return std::nullopt;
    auto it = doc->find("message");
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    return std::move(*it);
}

bool sirviendo(NotifyContext& ctx) {
    try {
        return ctx.backend->is_running();
    } catch (const std::exception& e) {
        // Better to deliver a configuration than to refuse it to a client that could connect.
        log()->warn("could not determine whether the server is running: {}", e.what());
        return true;
    }
}

// Returns the path of a configuration that matches its peer, recreating the client if need be.
// This can therefore change the backend, although its callers only want a file.
fs::path conf_al_dia(NotifyContext& ctx, const std::string& name) {
    if (ctx.backend->conf_hace_pareja(name)) return ctx.backend->client_conf_path(name);
    // A file from an earlier generation (or an earlier account) can never
    // connect: the server drops its handshakes without a word.
    log()->warn("[commands] config for '{}' does not match its peer: recreating it", name);
    // The old client has to go before the same name is added again. The new one gets DEFAULT_DAYS,
    // whatever validity the old one had.
    ctx.backend->remove_client(name);
    return record_conf(ctx, ctx.backend->add_client(name, DEFAULT_DAYS));
}

// The client is created locally before the backend is told, so a failure to create it sends
// nothing. If the backend then refuses, the local client stays and the result is "ERROR".
std::string cmd_add(NotifyContext& ctx, const ojson& cmd) {
    std::string name = required_name(cmd);
    int days = days_of(cmd);
    auto rec = ctx.backend->add_client(name, days);
    log()->info("[commands] client '{}' created ({})", name, rec.address.empty() ? "pivpn" : rec.address);

    FormFields fields = {{"token", token_of(ctx, cmd)}, {"name", name}, {"comment", text_or(cmd, "comment", "")}};
    // Optional fields are left out of the form when missing or null, whereas comment is sent even
    // when empty.
    for (const char* key : {"client_type", "first_name", "last_name", "email", "password"})
        if (has(cmd, key) && !cmd.at(key).is_null()) fields.emplace_back(key, as_text(cmd.at(key)));
    ojson res = post(ctx, "add-user-notify/", fields);
    log()->info("[commands] add-user-notify -> {}", result_text(res));

    auto smtp = ctx.settings.smtp();
    // Mail goes out only after the backend has accepted the client. A false return from the mailer
    // does not change the result, which depends on the post alone.
    if (is_ok(res) && smtp && has_email(cmd))
        mail_conf(ctx, *smtp, cmd, name, record_conf(ctx, rec), "new", custom_subject(cmd, name));
    return is_ok(res) ? "OK" : "ERROR";
}

std::string cmd_delete(NotifyContext& ctx, const ojson& cmd) {
    std::string name = required_name(cmd);
    // If the removal throws, the post below is not reached and the backend is not told of a
    // deletion that failed.
    ctx.backend->remove_client(name);
    ojson res = post(ctx, "remove-user-notify/", {{"token", token_of(ctx, cmd)}, {"name", name}});
    log()->info("[commands] client '{}' deleted -> {}", name, result_text(res));
    return is_ok(res) ? "OK" : "ERROR";
}

std::string cmd_url(NotifyContext& ctx, const ojson& cmd) {
    std::string name = required_name(cmd);
    // A correct configuration for a stopped server cannot connect: refuse clearly.
    if (!sirviendo(ctx))
        throw WireGuardError("The server is stopped: the config for '" + name +
                             "' will not be delivered until it starts.");
    // This comes after the server check because it may recreate the client; a stopped server thus
    // leaves the client as it is.
    fs::path conf = existing_conf(ctx, name);
    ojson res = post(ctx, "get-ovpn-file-notify/",
                     {{"name", name}, {"vpn_name", text_or(cmd, "vpn_name", "")}, {"token", ctx.device_token}},
                     PostFile{"file", name + ".conf", conf});
    log()->info("[commands] config for '{}' uploaded -> {}", name, result_text(res));
    return is_ok(res) ? "OK" : "ERROR";
}

// With SMTP settings and a recipient the file is mailed, and the mailer's answer decides the
// result. Otherwise cmd_url uploads it, and only that way refuses when the server is stopped.
std::string cmd_cert(NotifyContext& ctx, const ojson& cmd) {
    std::string name = required_name(cmd);
    fs::path conf = existing_conf(ctx, name);
    auto smtp = ctx.settings.smtp();
    if (smtp && has_email(cmd))
        return mail_conf(ctx, *smtp, cmd, name, conf, "cert", std::nullopt) ? "OK" : "ERROR";
    log()->info("[commands] no SMTP: uploading config for '{}' to the backend", name);
    return cmd_url(ctx, cmd);
}

std::string cmd_port(NotifyContext& ctx, const ojson& cmd) {
    std::string port;
    bool on = false;
    if (has(cmd, "ssh_active")) {
        port = "SSH";
        on = base::truthy(cmd.at("ssh_active"));
    } else if (has(cmd, "vpn_active")) {
        port = "VPN";
        on = base::truthy(cmd.at("vpn_active"));
    } else {
        port = text_or(cmd, "port", "VPN");
        on = base::upper(text_or(cmd, "action", "")) == "ON";
    }
    std::string action = text_or(cmd, "action", "");
    if (action.empty()) action = on ? "ON" : "OFF";
    ojson res = post(ctx, "on-function-notify/", {{"token", token_of(ctx, cmd)}, {"action", action}, {"port", port}});
    // The port file changes only once the backend has taken the change.
    if (is_ok(res)) {
        fs::path file = ctx.settings.upnp_conf();
        if (!ctx.ext.set_port_active(file, port, on))
            log()->warn("[commands] port '{}' is not in {}", port, file.string());
        if (ctx.upnp_service) ctx.upnp_service->trigger();
    }
    log()->info("[commands] port {} -> {} ({})", port, on ? "ON" : "OFF", result_text(res));
    return is_ok(res) ? "OK" : "ERROR";
}

std::string cmd_relay(NotifyContext& ctx, const ojson& cmd) {
    std::string action = text_or(cmd, "action", "reconfigure");
    auto on_relay_change = ctx.hooks().on_relay_change;
    if (!on_relay_change) {
        log()->warn("[commands] relay change ({}) but no handler is registered", action);
        return "IGNORED";
    }
    log()->info("[commands] backend requests relay reconfiguration ({})", action);
    on_relay_change(cmd);
    return "OK";
}

std::string cmd_plan(NotifyContext& ctx, const ojson& cmd) {
    auto on_plan_change = ctx.hooks().on_plan_change;
    if (!on_plan_change) {
        log()->warn("[commands] plan change but no handler is registered");
        return "IGNORED";
    }
    log()->info("[commands] backend reports a plan change");
    on_plan_change(cmd);
    return "OK";
}

// A missing, non-text or unknown mode returns "IGNORED" and leaves no history entry. A known mode
// is recorded whatever its outcome, including failures.
std::string handle_message(NotifyContext& ctx, const ojson& cmd) {
    using Handler = std::string (*)(NotifyContext&, const ojson&);
    static const std::map<std::string, Handler> handlers = {
        {"add", cmd_add},   {"delete", cmd_delete}, {"cert", cmd_cert}, {"port", cmd_port},
        {"url", cmd_url},   {"relay", cmd_relay},   {"plan", cmd_plan},
    };
    const ojson mode = has(cmd, "mode") ? cmd.at("mode") : ojson(nullptr);
    auto it = mode.is_string() ? handlers.find(mode.get<std::string>()) : handlers.end();
    if (it == handlers.end()) {
        log()->warn("[commands] unknown mode: {}", mode.is_string() ? base::repr(mode.get<std::string>()) : as_text(mode));
        return "IGNORED";
    }
    std::string result;
    // Both kinds of exception stop here, so a failed command does not reach the catch in
    // command_loop, which would drop the connection.
    try {
        result = it->second(ctx, cmd);
    } catch (const std::exception& e) {
        log()->error("[commands] '{}' failed: {}", it->first, e.what());
        result = "ERROR";
    } catch (...) {
        log()->error("[commands] '{}' failed: unknown error", it->first);
        result = "ERROR";
    }
    remember(ctx, cmd, it->first, result);
    return result;
}

// Lists the .conf files whose stem is not among names, without deleting anything. With names
// holding ana, ana.conf is kept out of the result and luis.conf is returned.
std::vector<fs::path> _confs_huerfanas(NotifyContext& ctx, const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    try {
        fs::path dir = ctx.settings.configs_dir().lexically_normal();
        fs::path data = ctx.settings.data_dir().lexically_normal();
        // Strictly below the data directory, ".." resolved, so that no setting
        // can point the sweep at a folder we do not own.
        auto rel = dir.lexically_relative(data);
        // With the data directory /d, /d/configs gives "configs" and is accepted. /d itself gives
        // "." and /d/../x gives "../x"; both are refused, as is an empty result, which means that
        // no relative path exists.
        if (rel.empty() || rel == "." || *rel.begin() == "..") return out;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() != ".conf") continue;
            if (!entry.is_regular_file() && !entry.is_symlink()) continue;
            std::string stem = entry.path().stem().string();
            if (std::find(names.begin(), names.end(), stem) == names.end()) out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
    } catch (const std::exception&) {
        // An error halfway through discards what was found so far, so the caller does not delete
        // on the strength of a partial listing.
        out.clear();
    }
    return out;
}

namespace {

// A client whose configuration file and server peer still agree: the device
// that imported the file connects as it is.
bool intacto(NotifyContext& ctx, const std::string& name) {
    try {
        std::error_code ec;
        return fs::is_regular_file(ctx.backend->client_conf_path(name), ec) && ctx.backend->conf_hace_pareja(name);
    } catch (const std::exception& e) {
        log()->warn("could not check the client '{}': {}", name, e.what());
        return false;
    }
}

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
    return out;
}

}  // namespace

ClientSync rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                            const std::string& vpn_name, const StopAsked& stop_asked) {
    ClientSync sync;
    auto& lines = sync.lines;
    if (!names) return sync;
    auto stop_now = [&] {
        if (sync.stopped || !stop_asked || !stop_asked()) return sync.stopped;
        sync.stopped = true;
        lines.push_back("Rebuild of the clients stopped: the clients not reached are made at the next start.");
        return true;
    };
    // Every file of this rebuild names the address of one lookup.
    auto endpoint = ctx.backend->hold_endpoint();
    std::vector<std::string> local;
    try {
        local = ctx.backend->list_clients();
    } catch (const std::exception& e) {
        lines.push_back(std::string("Could not list local clients: ") + e.what());
        return sync;
    }
    auto listed = [&](const std::vector<std::string>& in, const std::string& n) {
        return std::find(in.begin(), in.end(), n) != in.end();
    };
    for (const auto& n : local) {
        if (listed(*names, n)) continue;
        if (stop_now()) return sync;
        try {
            ctx.backend->remove_client(n);
            sync.removed.push_back(n);
            lines.push_back("Deleted client '" + n + "': it is not in the account's list.");
        } catch (const std::exception& e) {
            lines.push_back("Could not delete client '" + n + "': " + e.what());
        }
    }
    bool up = sirviendo(ctx);
    std::vector<std::string> kept;
    for (const auto& n : local)
        if (listed(*names, n) && intacto(ctx, n)) kept.push_back(n);
    // A kept file still names the endpoint of its day: clients may now come in
    // through the relay, or this machine's address may have changed.
    try {
        ctx.backend->actualizar_endpoints(kept);
    } catch (const std::exception& e) {
        lines.push_back(std::string("Could not update the endpoint in the client configs: ") + e.what());
    }
    std::vector<std::string> done;
    for (const auto& n : *names) {
        if (listed(done, n)) continue;
        if (stop_now()) break;
        done.push_back(n);
        std::string what;
        try {
            if (listed(kept, n)) {
                sync.kept.push_back(n);
                what = "Client '" + n + "' kept its keys";
            } else {
                bool had = listed(local, n);
                // A half-made or mismatched client is made again from scratch.
                if (had) ctx.backend->remove_client(n);
                ctx.backend->add_client(n, DEFAULT_DAYS);
                (had ? sync.renewed : sync.created).push_back(n);
                what = had ? "Client '" + n + "' recreated with new keys" : "Client '" + n + "' created";
            }
        } catch (const std::exception& e) {
            lines.push_back("Could not recreate client '" + n + "': " + e.what());
            continue;
        }
        if (!up) {
            lines.push_back(what + ".");
            continue;
        }
        std::string res;
        try {
            res = cmd_url(ctx, ojson{{"name", n}, {"vpn_name", vpn_name}});
        } catch (const std::exception& e) {
            res = std::string("ERROR: ") + e.what();
        }
        lines.push_back(what + "; config uploaded (" + res + ").");
    }
    if (!sync.kept.empty())
        lines.push_back("Kept the keys of " + joined_names(sync.kept) + ": their devices stay connected.");
    if (!sync.renewed.empty())
        lines.push_back("New keys for " + joined_names(sync.renewed) + ": their devices must import the config again.");
    if (!names->empty() && !up) lines.push_back("The server is stopped: configs will be delivered when it starts.");
    if (sync.stopped) return sync;
    try {
        ctx.backend->asegurar_rutas();
    } catch (const std::exception& e) {
        lines.push_back(std::string("Could not check routes: ") + e.what());
    }
    for (const auto& f : _confs_huerfanas(ctx, *names)) {
        std::error_code ec;
        std::string shown = "'" + f.filename().string() + "'";
        if (fs::remove(f, ec) && !ec)
            lines.push_back("Deleted orphaned config " + shown + ".");
        else
            lines.push_back("Could not delete " + shown + ": " + (ec ? ec.message() : "not found"));
    }
    return sync;
}

awaitable<void> command_loop(ContextPtr ctx) {
    const std::string url = ctx->settings.ws_url("ws/add-client/") + "?" + query(*ctx);
    const ConnectOptions options = ws_connect_kwargs(ctx->settings);
    for (;;) {
        std::exception_ptr err;
        {
            auto channel = ctx->open_channel(co_await asio::this_coro::executor);
            try {
                co_await channel->connect(url, options);
                log()->info("[commands] connected to {}", ctx->settings.backend_host());
                ctx->update([](ChannelState& st) { st.commands_connected = true; });
                co_await channel->send(agent_ready_frame());
                for (;;) {
                    std::string frame = co_await channel->receive();
                    auto cmd = parse_command(frame);
                    if (!cmd) continue;
                    // One command at a time, in arrival order; the loop keeps
                    // answering pings while it runs.
                    auto run = [ctx, c = std::make_shared<const ojson>(std::move(*cmd))] {
                        return std::make_shared<const std::string>(handle_message(*ctx, *c));
                    };
                    std::shared_ptr<const std::string> result = co_await blocking(std::move(run));
                    log()->info("[commands] result: {}", *result);
                }
            } catch (...) {
                err = std::current_exception();
            }
        }
        co_await detail::rethrow_if_cancelled(err);
        detail::log_channel_end(*ctx, "commands", err);
        ctx->update([](ChannelState& st) { st.commands_connected = false; });
        co_await detail::wait_reconnect(*ctx);
    }
}

}  // namespace ovrin::tandrel::websocket
