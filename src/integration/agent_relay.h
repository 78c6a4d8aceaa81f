// The relay side of the agent inside the app: the account-backed session the
// relay coordinator asks for provisioning and relay requests (RelayApi), its
// periodic check as the app runs it (RelayWatch, which also tells the window
// when the connection mode changed), what the window was last told of that
// mode (ModeNews), and the queue of lines, already in the app's language, that
// agent threads leave for the window's activity log.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/auth/relay_api.h"
#include "shell/config.h"
#include "tandrel/relay/relay_mode.h"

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

// The connection mode the window was last told of. Whoever changes the mode and
// tells the window itself (an order from the backend, the network re-check)
// does both inside tell(); the watch reports a change only against what was
// told, so a check running beside an order never repeats the order's line.
class ModeNews {
public:
    explicit ModeNews(std::string told) : told_(std::move(told)) {}

    // Runs `step` with the told mode, which it may change, under the lock.
    template <class Step>
    decltype(auto) tell(Step&& step) {
        std::lock_guard lk(mu_);
        return std::forward<Step>(step)(told_);
    }

private:
    std::mutex mu_;
    std::string told_;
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
// log; when the mode differs from what the window was told (`news`; without
// one, the mode when the watch was made), the mode summary goes to the sink.
class RelayWatch : public tandrel::relay_mode::RelayService {
public:
    using Summary = std::function<Lines()>;
    RelayWatch(std::shared_ptr<tandrel::relay_mode::RelayCoordinator> coordinator, std::shared_ptr<LineQueue> sink,
               Summary summary, std::shared_ptr<ModeNews> news = nullptr,
               double interval = tandrel::relay_mode::CHECK_INTERVAL);
    ~RelayWatch() override;

    // Checks completed so far.
    std::size_t checks() const { return checks_.load(); }

protected:
    void report(const Lines& lines) override;

private:
    std::shared_ptr<LineQueue> sink_;
    Summary summary_;
    std::shared_ptr<ModeNews> news_;
    std::atomic<std::size_t> checks_{0};
};

}  // namespace ovrin::integration
