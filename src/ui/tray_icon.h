// The tray icon for each of the server's states: the program's logo with a
// dot in the corner (green running, grey stopped, amber offline, red needs
// attention), so the state shows without opening anything.
#pragma once

#include <QColor>
#include <QIcon>

#include "ui/dashboard_rules.h"

namespace ovrin::ui {

// The logo: logo.ico, else the application's icon, else logo.svg, else a
// drawn shield, so the tray never shows an empty square.
QIcon tray_logo();

// The dot's colour for a state.
QColor tray_dot_colour(TrayState state);

// The logo with the state's dot, at the usual tray sizes.
QIcon tray_icon_for(TrayState state);

}  // namespace ovrin::ui
