/*
 * Takes the pictures and keeps the tally of what went wrong. Waiting and shooting both run Qt
 * events on the calling thread, so paints, timers and socket handlers go on while a screen's
 * function is held here. A time-out, an unwritable file and a screen's own complaint each add one
 * to failures_, which decides the program's exit code.
 */
#include "camera.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTest>
#include <iostream>

namespace ovrin::screenshots {

bool Camera::wait_until(const std::function<bool()>& done, int timeout_ms, const char* what) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // time-out of zero.
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            std::cerr << "screenshots: gave up waiting for " << what << "\n";
            ++failures_;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool Camera::shoot(const QString& name, QWidget* widget) {
    QWidget* window = widget->window();
    window->show();
    if (!QTest::qWaitForWindowExposed(window, 60000))
        std::cerr << "screenshots: " << name.toStdString() << " was never exposed; grabbing it anyway\n";
    // Two rounds of events: layouts that settle after the first paint (word-wrapped labels).
    for (int i = 0; i < 2; ++i) QCoreApplication::processEvents();
    QDir().mkpath(out_);
    QString file = file_of(name);
    if (!widget->grab().save(file)) {
        std::cerr << "screenshots: could not write " << file.toStdString() << "\n";
        ++failures_;
        return false;
    }
    std::cout << file.toStdString() << "\n";
    return true;
}

QString Camera::file_of(const QString& name) const {
    return QDir(out_).filePath(QString("%1-%2.png").arg(name, language_));
}

void Camera::fail(const std::string& why) {
    std::cerr << "screenshots: " << why << "\n";
    ++failures_;
}

}  // namespace ovrin::screenshots
