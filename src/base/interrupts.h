// Console interrupts (Ctrl+C, and the system's polite stop: SIGTERM on POSIX
// systems, Ctrl+Break or closing the console on Windows) noticed instead of
// ending the process, while an InterruptWatch lives. One watch at a time; the
// previous handling comes back when it goes.
#pragma once

#include <memory>

namespace ovrin::base {

class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace ovrin::base
