/*
 * Draws spinner frames and plays them as a button's icon. start() saves the icon and shows the
 * first frame, a timer advances the angle and redraws, and stop() restores the icon; the timer's
 * active state is the only record of whether it runs.
 */
#include <QPainter>
#include <QTimer>

#include "ui/icons.h"
#include "ui/widgets.h"

namespace ovrin::ui::widgets {

QPixmap spinner_pixmap(int angle, int size, int thickness, const QString& color) {
    QPixmap canvas = icons::lienzo(size);
    QPainter p(&canvas);
    p.setRenderHint(QPainter::Antialiasing);
    // A stroke reaches half its thickness beyond its path, so the inset keeps it on the canvas:
    // size 16 and thickness 2 give a 12 px ring.
    QRectF ring(thickness, thickness, size - 2 * thickness, size - 2 * thickness);
    QColor full(color);
    QColor faint = full;
    faint.setAlpha(70);
    QPen pen(faint, thickness);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    pen.setColor(full);
    p.setPen(pen);
    // Qt counts angles anticlockwise in sixteenths of a degree.
    p.drawArc(ring, -angle * 16, 100 * 16);
    return canvas;
}

ButtonSpinner::ButtonSpinner(QAbstractButton* button, int size, int thickness, const QString& color)
    : QObject(button), button_(button), size_(size), thickness_(thickness), color_(color) {
    timer_ = new QTimer(this);
    timer_->setInterval(FRAME_MS);
    connect(timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees every 40 ms make one turn in about 480 ms.
        angle_ = (angle_ + STEP_DEGREES) % 360;
        frame();
    });
}

void ButtonSpinner::frame() { button_->setIcon(QIcon(spinner_pixmap(angle_, size_, thickness_, color_))); }

void ButtonSpinner::start() {
    // A second start would save a spinner frame as the button's own icon.
    if (running()) return;
    saved_ = button_->icon();
    angle_ = 0;
    frame();
    timer_->start();
}

void ButtonSpinner::stop() {
    // Without a start there is no current icon in saved_, and restoring it would overwrite the
    // button's. An icon set while the spinner runs is lost here.
    if (!running()) return;
    timer_->stop();
    button_->setIcon(saved_);
}

bool ButtonSpinner::running() const { return timer_->isActive(); }

}  // namespace ovrin::ui::widgets
