// The ui tests run with the program's stylesheet applied, so widgets look as
// they do for users. Set up before any suite, on the one QApplication.
#include <gtest/gtest.h>

#include "qt_app.h"
#include "ui/styles.h"

namespace {

class ProgramLook : public ::testing::Environment {
public:
    void SetUp() override { ovrin::ui::test::qt_app().setStyleSheet(ovrin::ui::styles::STYLESHEET); }
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new ProgramLook);

}  // namespace
