// The macOS Dock icon of the desktop program. The bundle is a menu-bar
// application (LSUIElement), so an accidental second copy, which only hands over
// to the running one and quits, never shows up in the Dock. The copy that stays
// joins the Dock while it shows a window and leaves it when none is left. When
// the user opens the program again while its window is closed, macOS activates
// the running copy instead of starting another: with no window visible at that
// moment the reopen action shows it.
//
// This is the rule alone, without Qt or Cocoa: ui/mac_dock feeds it the window
// events of the Qt application, and mac_dock_objc.cpp reaches NSApplication.
// Everything runs on the interface thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ovrin::shell::mac_dock {

// NSApplication activation policies.
inline constexpr long REGULAR = 0;    // with a Dock icon
inline constexpr long ACCESSORY = 1;  // without one

// The shared NSApplication, as far as the Dock icon goes.
class Application {
public:
    virtual ~Application() = default;
    // setActivationPolicy:, answering whether the system took it.
    virtual bool set_policy(long policy) = 0;
    // activateIgnoringOtherApps: YES, so the window comes to the front.
    virtual void activate() = 0;
};

// The shared NSApplication through the Objective-C runtime library. Absent, with
// the reason in `why`, when the library or one of its functions is missing
// (always outside macOS).
std::unique_ptr<Application> shared_application(std::string& why);

class DockFollower {
public:
    DockFollower(std::unique_ptr<Application> app, std::function<void()> reopen);

    // A window was shown or hidden. True when the caller has to arrange one
    // update() for the next turn of the event loop: a burst of events gives one.
    bool schedule();
    // Applies the policy for the windows as they are now: regular (and to the
    // front) while a window or dialog is visible, accessory otherwise. A policy
    // is applied once; after a failure it is not tried again until the wanted
    // one changes.
    void update(bool window_visible);
    // The application's state changed. Opening the running program again shows
    // up as "active", even when it already was.
    void on_state(bool active, bool window_visible);

    std::optional<long> last_policy() const { return last_; }

private:
    std::unique_ptr<Application> app_;
    std::function<void()> reopen_;
    std::optional<long> last_;
    bool pending_ = false;
};

}  // namespace ovrin::shell::mac_dock
