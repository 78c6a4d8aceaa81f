#include "ui/placeholder_window.h"

#include <QApplication>
#include <QLabel>

namespace ovrin::ui {

int run_placeholder_window(int& argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Ovrin Server");
    QApplication::setOrganizationName("Ovrin");
    QLabel label("Ovrin Server");
    label.resize(420, 240);
    label.setAlignment(Qt::AlignCenter);
    label.show();
    return app.exec();
}

}  // namespace ovrin::ui
