// Console interrupts through a console control handler.
#ifdef _WIN32

#include <windows.h>

#include <atomic>

#include "base/interrupts.h"

namespace ovrin::base {

namespace {
std::atomic<int> g_interrupted{0};

BOOL WINAPI on_control(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            g_interrupted.store(1);
            return TRUE;
        default:
            return FALSE;  // logoff and shutdown: the system's own handling
    }
}
}  // namespace

struct InterruptWatch::Saved {};

InterruptWatch::InterruptWatch() : saved_(std::make_unique<Saved>()) {
    g_interrupted.store(0);
    SetConsoleCtrlHandler(on_control, TRUE);
}

InterruptWatch::~InterruptWatch() { SetConsoleCtrlHandler(on_control, FALSE); }

bool InterruptWatch::interrupted() const { return g_interrupted.load() != 0; }

}  // namespace ovrin::base

#endif
