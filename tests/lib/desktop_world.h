// A desktop for window tests: a private Xvfb display with a real system tray
// host (trayer) on it, so tray code runs as it does on a user's desktop. The
// display is chosen by Xvfb itself (-displayfd), so tests running side by side
// never share one. DISPLAY points at it for the object's life.
#pragma once

#include "lib/testutil.h"

#include <memory>
#include <string>

namespace ovrin::testing {

class DesktopWorld {
public:
    DesktopWorld();
    ~DesktopWorld();
    DesktopWorld(const DesktopWorld&) = delete;
    DesktopWorld& operator=(const DesktopWorld&) = delete;

    const std::string& display() const { return display_; }

private:
    TempDir dir_;
    int xvfb_ = -1;
    int tray_ = -1;
    std::string display_;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace ovrin::testing
