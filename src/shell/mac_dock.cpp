#include "mac_dock.h"

#include <stdexcept>

#include "base/log.h"

namespace ovrin::shell::mac_dock {

DockFollower::DockFollower(std::unique_ptr<Application> app, std::function<void()> reopen)
    : app_(std::move(app)), reopen_(std::move(reopen)) {}

bool DockFollower::schedule() {
    if (pending_) return false;
    pending_ = true;
    return true;
}

void DockFollower::update(bool window_visible) {
    pending_ = false;
    long wanted = window_visible ? REGULAR : ACCESSORY;
    if (last_ == wanted) return;
    // Recorded first: a policy the system refuses is not asked for again at every event.
    last_ = wanted;
    try {
        bool taken = app_->set_policy(wanted);
        if (wanted == REGULAR) app_->activate();
        if (!taken) throw std::runtime_error("setActivationPolicy: " + std::to_string(wanted) + " was refused");
    } catch (const std::exception& e) {
        base::logger("mac_dock")->warn("no se pudo cambiar el icono del Dock: {}", e.what());
    }
}

void DockFollower::on_state(bool active, bool window_visible) {
    if (active && !window_visible && reopen_) reopen_();
}

}  // namespace ovrin::shell::mac_dock
