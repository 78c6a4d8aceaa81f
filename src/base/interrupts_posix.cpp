// Console interrupts through sigaction on SIGINT and SIGTERM.
#ifndef _WIN32

#include <atomic>
#include <csignal>

#include "base/interrupts.h"

namespace ovrin::base {

namespace {
std::atomic<int> g_interrupted{0};
extern "C" void on_interrupt(int) { g_interrupted.store(1); }
}  // namespace

struct InterruptWatch::Saved {
    struct sigaction old_int {};
    struct sigaction old_term {};
};

InterruptWatch::InterruptWatch() : saved_(std::make_unique<Saved>()) {
    g_interrupted.store(0);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &saved_->old_int);
    ::sigaction(SIGTERM, &sa, &saved_->old_term);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &saved_->old_int, nullptr);
    ::sigaction(SIGTERM, &saved_->old_term, nullptr);
}

bool InterruptWatch::interrupted() const { return g_interrupted.load() != 0; }

}  // namespace ovrin::base

#endif
