/*
 * Passes lines between threads through a locked queue, and turns a mode change found by the
 * periodic check into one summary for that queue.
 */
#include "integration/agent_relay.h"

namespace ovrin::integration {

void LineQueue::push(const Lines& lines) {
    std::lock_guard lk(mu_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
}

std::optional<std::string> LineQueue::pop() {
    std::lock_guard lk(mu_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

Lines LineQueue::drain() {
    std::lock_guard lk(mu_);
    Lines out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

bool LineQueue::empty() const {
    std::lock_guard lk(mu_);
    return lines_.empty();
}

// The coordinator is copied to the base, not moved, because the fallback for news_ still reads its
// mode afterwards.
RelayWatch::RelayWatch(std::shared_ptr<tandrel::relay_mode::RelayCoordinator> coordinator,
                       std::shared_ptr<LineQueue> sink, Summary summary, std::shared_ptr<ModeNews> news,
                       double interval)
    : RelayService(coordinator, interval), sink_(std::move(sink)), summary_(std::move(summary)),
      news_(news ? std::move(news) : std::make_shared<ModeNews>(coordinator->mode())) {}

// Stops here, not just in the base, since report() uses members destroyed before the base
// destructor runs.
RelayWatch::~RelayWatch() { stop(); }

void RelayWatch::report(const Lines& lines) {
    RelayService::report(lines);
    news_->tell([this](std::string& told) {
        std::string mode = coordinator()->mode();
        if (mode == told) return;
        // Updated before the summary is pushed, so the next check with the same mode returns
        // early.
        told = mode;
        if (summary_) sink_->push(summary_());
    });
    ++checks_;
}

}  // namespace ovrin::integration
