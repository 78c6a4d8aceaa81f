// A private assets folder for the look tests, and small helpers to read what
// a widget really paints.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>
#include <functional>
#include <string>

#include "lib/testutil.h"
#include "ui/assets.h"

namespace ovrin::ui {

// An icon that fills its whole square with the tint, so any pixel tells the colour.
inline constexpr char FULL_SQUARE[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" fill="currentColor"/></svg>)";

class LookTest : public ::testing::Test {
protected:
    void SetUp() override { assets::set_dir(assets.path()); }
    void TearDown() override { assets::set_dir({}); }

    void write_icon(const std::string& name, const std::string& svg = FULL_SQUARE) {
        assets.write("icons/" + name + ".svg", svg);
    }

    // Runs the event loop until `done` holds, for a minute at most (a busy machine is slow).
    static bool wait_until(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    ovrin::testing::TempDir assets;
};

// The colour `widget` paints at `point` (interface pixels), as a user sees it.
inline QColor painted(QWidget* widget, QPoint point) {
    QImage image = widget->grab().toImage();
    return image.pixelColor(point * image.devicePixelRatio());
}

inline QColor pixel(const QPixmap& pixmap, QPoint device_point) { return pixmap.toImage().pixelColor(device_point); }

}  // namespace ovrin::ui
