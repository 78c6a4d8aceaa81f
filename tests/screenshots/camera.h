// What a screen of the screenshot program is given: the language it is built
// in, a way to wait for a condition, and the camera that saves a widget as
// <name>-<language>.png.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

namespace ovrin::screenshots {

class Camera {
public:
    Camera(QString out_dir, QString language) : out_(std::move(out_dir)), language_(std::move(language)) {}

    const QString& language() const { return language_; }
    // Shows `widget`'s window, lets it lay out and paint, and saves it.
    // Returns false (and says why on stderr) when the file could not be written.
    bool shoot(const QString& name, QWidget* widget);
    // The file shoot(name, ...) writes.
    QString file_of(const QString& name) const;
    // Counts a failure of the screen that checked its own shot, and says why on stderr.
    void fail(const std::string& why);
    // Runs the event loop until `done` holds or `timeout_ms` pass; says so on stderr on time-out.
    bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000, const char* what = "condition");
    int failures() const { return failures_; }

private:
    QString out_;
    QString language_;
    int failures_ = 0;
};

// A screen: builds its widgets in the current language and shoots them.
using Screen = void (*)(Camera&);

}  // namespace ovrin::screenshots
