/*
 * Paints a switch whose knob position is a number from 0 to 1, kept apart from the checked state.
 * checkStateSet() picks the end that fits the state and starts an animation towards it; each step
 * stores position_ and repaints. The track takes its colour from the state directly, so it changes
 * at once while the knob is still sliding.
 */
#include <QPainter>
#include <QVariantAnimation>

#include "ui/styles.h"
#include "ui/widgets.h"

namespace ovrin::ui::widgets {

Switch::Switch(int width, int height, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFixedSize(width, height);
    setCursor(Qt::PointingHandCursor);
    slide_ = new QVariantAnimation(this);
    slide_->setDuration(SLIDE_MS);
    slide_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        position_ = v.toReal();
        update();
    });
}

// The size is fixed in the constructor, so the hint simply repeats it for layouts.
QSize Switch::sizeHint() const { return size(); }

// Runs for every setChecked, clicks and calls with blocked signals alike, so
// the knob always ends where the state says.
void Switch::checkStateSet() {
    qreal target = isChecked() ? 1.0 : 0.0;
    // A slide still under way is stopped first; the new one starts from where the knob is now, so
    // a quick reversal does not jump.
    slide_->stop();
    if (position_ == target) {
        update();
        return;
    }
    slide_->setStartValue(position_);
    slide_->setEndValue(target);
    slide_->start();
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = width(), h = height();
    // Disabled comes first: a disabled switch shows the same track on or off, and only the knob
    // tells the state.
    QColor track = !isEnabled() ? QColor(styles::BORDER) : isChecked() ? QColor(styles::PRIMARY) : QColor("#d7dce3");
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);

    const qreal knob = h - 4;
    // At 40 by 22 the knob is 18 px wide and its centre moves from x = 11 to 11 + 18 = 29, which
    // leaves 2 px free at either end.
    QPointF centre(2 + knob / 2 + (w - h) * position_, h / 2);
    p.setPen(QPen(isEnabled() ? QColor(0, 0, 0, 0x22) : QColor(styles::MUTED), 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(centre, knob / 2, knob / 2);
}

}  // namespace ovrin::ui::widgets
