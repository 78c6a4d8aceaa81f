#include "tandrel/runtime/agent_runtime.h"

#include <exception>
#include <utility>

namespace ovrin::tandrel::runtime {

namespace {

template <class Service>
void stop_one(const base::Logger& log, const std::shared_ptr<Service>& svc, const std::string& name) {
    if (!svc) return;
    try {
        svc->stop();
    } catch (const std::exception& e) {
        log->warn("al parar {}: {}", name, e.what());
    }
}

}  // namespace

AgentRuntime::AgentRuntime(config::Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                           base::Logger log)
    : settings_(std::move(settings)),
      backend_(backend ? std::move(backend) : wireguard::get_backend(settings_)),
      log_(std::move(log)) {}

AgentRuntime::~AgentRuntime() {
    try {
        stop();
    } catch (...) {
        // stop() logs its own failures; a destructor must not throw
    }
}

std::shared_ptr<upnp::UpnpService> AgentRuntime::start_upnp(const fs::path& port_file, double interval,
                                                            upnp::UpnpService::OnChange on_change) {
    auto svc = std::make_shared<upnp::UpnpService>(settings_, port_file, interval, std::move(on_change));
    {
        std::lock_guard lk(mu_);
        upnp_ = svc;
    }
    svc->start();
    return svc;
}

std::shared_ptr<relay_mode::RelayCoordinator> AgentRuntime::make_coordinator(RelayOptions o) {
    relay_mode::RelayCoordinator::PortStatus port_status;
    if (auto svc = upnp()) {
        std::weak_ptr<upnp::UpnpService> weak = svc;
        port_status = [weak]() -> std::optional<ojson> {
            auto u = weak.lock();
            if (!u) return std::nullopt;
            auto result = u->last_result();
            if (!result) return std::nullopt;
            return result->to_json();
        };
    }
    auto c = std::make_shared<relay_mode::RelayCoordinator>(
        settings_, backend_, std::move(o.account), relay_mode::RelayCoordinator::OnChange{}, std::move(port_status),
        std::move(o.on_replaced), std::move(o.seams), std::move(o.tunnel_ops));
    std::lock_guard lk(mu_);
    coordinator_ = c;
    return c;
}

void AgentRuntime::adopt_disk_mode(const std::string& relay_line) {
    auto c = coordinator();
    if (c && c->adopt() == relay_mode::RELAY) log_->info("{}", relay_line);
}

websocket::ContextPtr AgentRuntime::build_channels(const std::string& device_token, const std::string& email,
                                                   const std::optional<std::string>& ws_token,
                                                   websocket::ChannelHooks hooks) {
    websocket::ContextOptions options;
    options.ws_token = ws_token;
    options.settings = settings_;
    options.upnp_service = upnp();
    options.backend = backend_;
    options.hooks = std::move(hooks);
    auto ctx = websocket::build_context(device_token, email, std::move(options));
    std::lock_guard lk(mu_);
    context_ = ctx;
    return ctx;
}

void AgentRuntime::complete_hooks(websocket::NotifyContext& ctx) const {
    auto c = coordinator();
    if (!c) return;
    websocket::ChannelHooks hooks = ctx.hooks();
    auto log = log_;
    auto say = [log](const relay_mode::Lines& lines) {
        for (const auto& line : lines) log->info("[relay] {}", line);
    };
    if (!hooks.on_relay_change) hooks.on_relay_change = [c, say](const ojson& msg) { say(c->handle_order(msg)); };
    if (!hooks.on_plan_change) hooks.on_plan_change = [c, say](const ojson& msg) { say(c->handle_plan(msg)); };
    // estado.json then tells `ovrin status` whether a relayed port is really served through the relay.
    if (!hooks.relay_status) hooks.relay_status = [c] { return c->status(); };
    ctx.set_hooks(std::move(hooks));
}

std::shared_ptr<websocket::NotifyService> AgentRuntime::make_channels() {
    auto ctx = context();
    if (!ctx) throw std::logic_error("the channels are started before their context is built");
    complete_hooks(*ctx);
    auto svc = std::make_shared<websocket::NotifyService>(ctx);
    std::lock_guard lk(mu_);
    channels_ = svc;
    return svc;
}

void AgentRuntime::start_channels() { make_channels()->start(); }

void AgentRuntime::run_channels() { make_channels()->run_forever(); }

void AgentRuntime::start_checker(double interval) {
    auto c = coordinator();
    if (!c) throw std::logic_error("the relay checker is started before its coordinator is made");
    start_checker(std::make_shared<relay_mode::RelayService>(c, interval), "RelayService");
}

void AgentRuntime::start_checker(std::shared_ptr<relay_mode::RelayService> checker, const char* name) {
    {
        std::lock_guard lk(mu_);
        checker_ = checker;
        checker_name_ = name;
    }
    checker->start();
}

void AgentRuntime::stop() {
    std::shared_ptr<relay_mode::RelayService> checker;
    std::string checker_name;
    std::shared_ptr<relay_mode::RelayCoordinator> coordinator;
    std::shared_ptr<websocket::NotifyService> channels;
    websocket::ContextPtr context;
    std::shared_ptr<upnp::UpnpService> upnp;
    {
        std::lock_guard lk(mu_);
        checker = std::move(checker_);
        checker_name = checker_name_;
        coordinator = std::move(coordinator_);
        channels = std::move(channels_);
        context = std::move(context_);
        upnp = std::move(upnp_);
    }
    stop_one(log_, checker, checker_name);
    checker.reset();
    coordinator.reset();
    stop_one(log_, channels, "NotifyService");
    channels.reset();
    context.reset();
    stop_one(log_, upnp, "UpnpService");
}

bool AgentRuntime::running() const {
    std::shared_ptr<websocket::NotifyService> channels;
    {
        std::lock_guard lk(mu_);
        channels = channels_;
    }
    return channels && channels->running();
}

std::shared_ptr<upnp::UpnpService> AgentRuntime::upnp() const {
    std::lock_guard lk(mu_);
    return upnp_;
}

std::shared_ptr<relay_mode::RelayCoordinator> AgentRuntime::coordinator() const {
    std::lock_guard lk(mu_);
    return coordinator_;
}

websocket::ContextPtr AgentRuntime::context() const {
    std::lock_guard lk(mu_);
    return context_;
}

}  // namespace ovrin::tandrel::runtime
