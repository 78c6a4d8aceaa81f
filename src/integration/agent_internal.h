// Pieces shared by the controller's source files; not for other modules.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "integration/agent.h"

namespace ovrin::integration {

base::Logger agent_log();

// Trimmed and lower-cased, as e-mails are compared.
std::string normal_email(const std::string& email);

// What the hooks handed to the services reach: shared with them, because a
// service's worker call may end after the controller is gone.
struct AgentController::Hooks {
    std::mutex mu;
    std::shared_ptr<tandrel::relay_mode::RelayCoordinator> relay;
    std::shared_ptr<ModeNews> news;  // made with `relay`, for its mode
    std::shared_ptr<RelayWatch> watch;
    OnReplaced on_replaced;
    std::shared_ptr<LineQueue> lines;

    std::shared_ptr<tandrel::relay_mode::RelayCoordinator> coordinator();
    std::shared_ptr<RelayWatch> relay_watch();

    // Runs `change(coordinator)` with what the window knows of the mode locked,
    // then takes the coordinator's mode as told (see ModeNews). Without a
    // coordinator nothing runs and the result is empty.
    template <class Change>
    Lines tell(Change&& change) {
        std::shared_ptr<tandrel::relay_mode::RelayCoordinator> c;
        std::shared_ptr<ModeNews> n;
        {
            std::lock_guard lk(mu);
            c = relay;
            n = news;
        }
        if (!c || !n) return {};
        return n->tell([&](std::string& told) {
            Lines out = change(*c);
            told = c->mode();
            return out;
        });
    }

    void upnp_change(const tandrel::upnp::ApplyResult& result);
    void replaced(const std::string& other);
    void relay_order(const ojson& msg);
    void plan_order(const ojson& msg);
};

}  // namespace ovrin::integration
