// The screens of the screenshot program, one function each (see main.cpp for
// the table that names them).
#pragma once

#include <QString>
#include <string_view>

#include "camera.h"
#include "shell/i18n.h"

namespace ovrin::screenshots {

// The interface text of `key` in the current language, as Qt text.
inline QString text(std::string_view key, const shell::i18n::Vars& vars = {}) {
    return QString::fromStdString(shell::i18n::t(key, vars));
}

// The shared widgets as the dashboard uses them, and each of them in its states.
void widgets_dashboard(Camera& camera);
void widgets_states(Camera& camera);
void widgets_language_menu(Camera& camera);

// The windows before the dashboard: splash, sign-in, verification gate.
void splash(Camera& camera);
void login_states(Camera& camera);
void verify_states(Camera& camera);

// The main window's dashboard in its states, and the tray's menu.
void dashboard_states(Camera& camera);
// The main window's questions: register this machine, move the server here.
void provisioning_questions(Camera& camera);

// A client's QR dialog with a short and a long configuration; each shot must
// scan back to its configuration.
void qr_dialogs(Camera& camera);

}  // namespace ovrin::screenshots
