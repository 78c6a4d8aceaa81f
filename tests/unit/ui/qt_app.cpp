// Every test of this folder runs inside one QApplication, as the desktop
// program does, on the offscreen platform (no window manager is needed) and
// with the program's stylesheet applied, so widgets look as they do for users.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/styles.h"

namespace {

class QtApplication : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "unit_ui";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QApplication(argc, argv);
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            app->setStyleSheet(ovrin::ui::styles::STYLESHEET);
    }
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace
