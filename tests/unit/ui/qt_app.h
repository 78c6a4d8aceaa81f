// The one Qt application of the ui test program, made on first use. Widgets
// need a QApplication, so every suite goes through this rather than making a
// QCoreApplication of its own; it runs on the offscreen platform unless the
// environment asks for another.
#pragma once

#include <QApplication>

#include "lib/testutil.h"

namespace ovrin::ui::test {

inline QApplication& qt_app() {
    if (!QCoreApplication::instance()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Without a runtime folder Qt makes runtime-<user> in the temp folder and
        // leaves it there: give it one of its own (mkdtemp makes it 0700, as Qt
        // wants), removed when the program ends.
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
            static ovrin::testing::TempDir runtime;
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path().string()));
        }
        static int argc = 1;
        static char name[] = "unit_ui";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    return *qApp;
}

}  // namespace ovrin::ui::test
