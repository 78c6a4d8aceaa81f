// A plain window shown by the desktop mode until the real window flow exists.
#pragma once

#include <QLabel>

namespace ovrin::ui {

class PlaceholderWindow : public QLabel {
public:
    PlaceholderWindow();
    // Shows the window again (from the tray or minimised) and raises it.
    void bring_to_front();
};

}  // namespace ovrin::ui
