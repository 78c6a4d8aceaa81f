/*
 * Shows the translated application name, centred, in a small label window that can be brought back
 * to the front.
 */
#include "ui/placeholder_window.h"

#include "i18n.h"

namespace ovrin::ui {

PlaceholderWindow::PlaceholderWindow() {
    QString name = QString::fromStdString(shell::i18n::t("app.name"));
    setWindowTitle(name);
    setText(name);
    setAlignment(Qt::AlignCenter);
    resize(420, 240);
}

void PlaceholderWindow::bring_to_front() {
    // Clears only the minimised bit, so a maximised window comes back maximised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

}  // namespace ovrin::ui
