// The world of the window tests: one Qt application on a private Xvfb display
// with a tray host, the shipped texts, icons, fonts and stylesheet, and the
// development backend for the tests that sign in.
#pragma once

#include <QString>
#include <QTest>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/config.h"
#include "lib/peers.h"

namespace ovrin::ui::testing {

// Runs the event loop until `done` holds or `ms` have passed; whether it holds.
bool wait_until(const std::function<bool()>& done, int ms = 60000);

// The development backend over TLS, started once for the test program.
const ovrin::testing::DevBackend& backend();
inline const std::string EMAIL = "demo@ovrin.test";
inline const std::string PASSWORD = "demo-password";

// Puts the demo account back: e-mail confirmed, the usual password, no forced
// answers, refresh tokens valid.
void reset_backend();

// A config.ini pointing at the backend with its CA and a data folder of its own.
shell::Config make_config(const ovrin::testing::TempDir& dir, const std::string& extra = "");

}  // namespace ovrin::ui::testing
