// The program's dialogs in its own look: our pictures instead of the
// platform's stock ones, our words on the standard buttons without stock
// pictures, the quieter look on declining, plain text, window-modal.
#pragma once

#include <QMessageBox>
#include <QString>

class QPushButton;

namespace ovrin::ui {

// The size of a dialog's picture.
inline constexpr int DIALOG_ICON = 36;

// A dialog over `parent`, not yet shown; it deletes itself when closed.
QMessageBox* open_dialog(QWidget* parent, QMessageBox::Icon icon, const char* name, const QString& title,
                         const QString& text, QMessageBox::StandardButtons buttons);

// The rejecting button, in the quieter look: named before the box lays it out,
// since the stylesheet applies once a widget is polished.
QPushButton* secondary_button(QMessageBox* box, const QString& text);

}  // namespace ovrin::ui
