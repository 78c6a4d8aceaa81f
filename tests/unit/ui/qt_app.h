// The one Qt application of the ui test program, made on first use. Widgets
// need a QApplication, so every suite goes through this rather than making a
// QCoreApplication of its own; it runs on the offscreen platform unless the
// environment asks for another.
#pragma once

#include <QApplication>

namespace ovrin::ui::test {

inline QApplication& qt_app() {
    if (!QCoreApplication::instance()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "unit_ui";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    return *qApp;
}

}  // namespace ovrin::ui::test
