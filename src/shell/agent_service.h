// The background agent run with --agent: serves the account without windows
// while the desktop application is closed. It runs the same services as the
// application (UPnP renewal, both backend channels, the relay checker), stands
// aside while the application holds the run lock, and ends by itself when its
// credentials file disappears or the backend withdraws the machine.
//
// config.ini keys read here besides the application's own:
//   [agent] wait_for_lock   seconds between rounds while not serving (30)
//   [agent] serving_check   seconds between rounds while serving (5)
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "config.h"
#include "tandrel/settings/config.h"

namespace ovrin::tandrel::runtime {
class AgentRuntime;
}

namespace ovrin::shell::agent_service {

inline constexpr const char* AGENT_FILE = "agent.yaml";
inline constexpr double WAIT_FOR_LOCK = 30;  // pause between rounds while not serving
inline constexpr double SERVING_CHECK = 5;   // pause between rounds while serving

class HeadlessAgent {
public:
    // Builds the settings from the configuration alone (config.yaml is not read);
    // starts nothing.
    explicit HeadlessAgent(const Config& config);
    virtual ~HeadlessAgent();
    HeadlessAgent(const HeadlessAgent&) = delete;
    HeadlessAgent& operator=(const HeadlessAgent&) = delete;

    // Starts the services with these credentials (whatever ran before is stopped first).
    virtual void start(const ojson& credentials);
    // Stops the relay checker, the notify service and the UPnP service, in that
    // order; a failure to stop one is logged and the others still stop.
    virtual void stop();
    // True while the notify service exists and runs.
    virtual bool running() const;

    // Set from the notify service's thread when the backend withdraws the machine.
    bool withdrawn() const { return withdrawn_->load(); }
    void set_withdrawn() { withdrawn_->store(true); }

    const Config& config() const { return config_; }
    const tandrel::config::Settings& settings() const { return settings_; }

private:
    Config config_;
    tandrel::config::Settings settings_;
    // Shared with the channels' context, which may outlive this object in a worker call.
    std::shared_ptr<std::atomic<bool>> withdrawn_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<tandrel::runtime::AgentRuntime> runtime_;
};

// The settings the agent works with: the configuration's agent overrides.
tandrel::config::Settings agent_settings(const Config& config);

// The credentials now on disk, nullopt when there are none. When the file cannot
// be read the ones in use are kept: in doubt the agent does not withdraw.
std::optional<ojson> _credenciales_en_disco(const tandrel::config::Settings& settings, const ojson& in_use);

// What the loop asks of the world outside; tests replace members.
struct Seams {
    std::function<std::unique_ptr<HeadlessAgent>(const Config&)> make_agent;  // default: a HeadlessAgent
    std::function<void(double seconds)> sleep;                              // default: sleeps
    std::function<void()> disable_autostart;                                // default: autostart::disable
};

// Runs the agent until it is told to stop. Exit status: 0 after an orderly
// end, 1 when an error ended it, 2 when no agent credentials are saved.
int run(const Config& config);
int run(const Config& config, Seams seams);

}  // namespace ovrin::shell::agent_service
