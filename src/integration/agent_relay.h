// The relay side of the agent inside the app: the account-backed session the
// relay coordinator asks for provisioning and relay requests (RelayApi), its
// periodic check as the app runs it (RelayWatch, which also tells the window
// when the connection mode changed), and the queue of lines, already in the
// app's language, that agent threads leave for the window's activity log.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/relay_api.h"
#include "config.h"
#include "tandrel/relay_mode.h"

namespace ovrin::integration {

using Lines = std::vector<std::string>;

// Several producers (relay watch, notify thread), one consumer (the window
// thread, which takes lines one at a time from the front).
class LineQueue {
public:
    void push(const Lines& lines);
    std::optional<std::string> pop();  // the oldest line
    Lines drain();                     // every line, oldest first
    bool empty() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// The signed-in account client offering the coordinator its three operations;
// the account client's errors pass through unchanged.
class RelayApi : public auth::AccountRelayApi {
public:
    RelayApi(std::shared_ptr<auth::AuthClient> auth, const shell::Config& config, std::string device_id)
        : AccountRelayApi(std::move(auth), std::move(device_id), static_cast<int>(config.listen_port())) {}
};

// The coordinator's periodic check (a RelayService: at start, then every
// CHECK_INTERVAL seconds and at once on trigger). Its lines go to the program
// log; when the mode has changed since the last check, the mode summary goes to
// the sink.
class RelayWatch : public tandrel::relay_mode::RelayService {
public:
    using Summary = std::function<Lines()>;
    RelayWatch(std::shared_ptr<tandrel::relay_mode::RelayCoordinator> coordinator, std::shared_ptr<LineQueue> sink,
               Summary summary, double interval = tandrel::relay_mode::CHECK_INTERVAL);
    ~RelayWatch() override;

    // Checks completed so far.
    std::size_t checks() const { return checks_.load(); }

protected:
    void report(const Lines& lines) override;

private:
    std::shared_ptr<LineQueue> sink_;
    Summary summary_;
    std::string seen_;  // touched only on the watch's thread
    std::atomic<std::size_t> checks_{0};
};

}  // namespace ovrin::integration
