// The two backend channels put together: build_context prepares the shared
// context from the device's credentials, NotifyService runs the status and the
// command channel side by side on one event loop, and main_cli is the `notify`
// console command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tandrel/settings/config.h"
#include "tandrel/runtime/service.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/base.h"

namespace ovrin::tandrel::websocket {

struct ContextOptions {
    std::optional<std::string> ws_token;  // a channel token handed out ready by the backend
    std::optional<std::string> key;       // the shared key, to build the token here
    std::optional<config::Settings> settings;  // default: config.yaml
    std::shared_ptr<service::ThreadService> upnp_service;
    std::shared_ptr<wireguard::WireGuardBackend> backend;  // default: the one the settings select
    ChannelHooks hooks;
};

// Throws the token module's TokenError when no channel token can be had.
ContextPtr build_context(const std::string& device_token, const std::string& email, ContextOptions options = {});

class NotifyService : public service::AsyncService {
public:
    explicit NotifyService(ContextPtr ctx);
    ~NotifyService() override;
    boost::asio::awaitable<void> main() override;

    ContextPtr ctx;
};

// The `notify` command.
int main_cli(int argc, char** argv);

}  // namespace ovrin::tandrel::websocket
