/*
 * Paints a placeholder for a table: a rounded white frame, a header strip and up to six rows of
 * grey bars. Header and row heights are read from the real table at each paint, so the placeholder
 * follows its changes. An endless animation, started by the show event and stopped by the hide
 * event, writes brightness_ and asks for a repaint; paintEvent uses that value as the opacity of
 * the bars alone.
 */
#include <QEasingCurve>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <QVariantAnimation>
#include <algorithm>

#include "ui/widgets.h"

namespace ovrin::ui::widgets {

namespace {
// Bar length per column, as a share of the column, and per row a factor that
// keeps the rows from looking stamped.
constexpr double ANCHOS[] = {0.42, 0.3, 0.36, 0.48};
// Indexed by row in paintEvent, so it needs at least MAX_FILAS entries.
constexpr double VARIA[] = {1.0, 0.8, 1.15, 0.9, 1.05, 0.85};
constexpr int MAX_FILAS = 6;
// The lowest brightness, equal to the starting value of brightness_ in the class.
constexpr double DIM = 0.45;
}  // namespace

// The table is not owned and is read on every paint, so it must outlive this widget.
FilasFantasma::FilasFantasma(QTableView* tabla, QWidget* parent) : QWidget(parent), tabla_(tabla) {
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(PULSE_MS);
    pulse_->setLoopCount(-1);
    // Up to full brightness at mid-cycle and back, each half eased in and out.
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        double t = v.toDouble();
        // Folds the cycle into a rise and a fall, so both ends meet at DIM and the loop does not
        // jump. At t = 0.25, half is 0.5, the curve gives 0.5 and the brightness is 0.45 + 0.55 *
        // 0.5 = 0.725.
        double half = t < 0.5 ? t * 2 : (1 - t) * 2;
        brightness_ = DIM + (1.0 - DIM) * QEasingCurve(QEasingCurve::InOutSine).valueForProgress(half);
        update();
    });
}

int FilasFantasma::header_height() const { return std::max(28, tabla_->horizontalHeader()->sizeHint().height()); }

int FilasFantasma::row_height() const { return std::max(30, tabla_->verticalHeader()->defaultSectionSize()); }

int FilasFantasma::filas() const {
    // With 200 px of height, a 28 px header and 30 px rows, 172 / 30 gives 5. A widget lower than
    // its header gives zero or less, which the clamp raises to 1.
    int fit = (height() - header_height()) / row_height();
    return std::clamp(fit, 1, MAX_FILAS);
}

bool FilasFantasma::pulsing() const { return pulse_->state() == QAbstractAnimation::Running; }

void FilasFantasma::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    pulse_->start();
}

void FilasFantasma::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    pulse_->stop();
}

void FilasFantasma::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    p.setPen(QPen(QColor("#e5e9ef"), 1));
    p.setBrush(Qt::white);
    // The half pixel inset keeps the 1 px outline, which is centred on its path, inside the
    // widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const double column = (w - 2) / 4;
    const int header = header_height(), row = row_height(), rows = filas();
    auto bars = [&](double factor, double centre_y, double bar_h) {
        // Saved and restored so that the opacity and the missing pen do not carry over to the
        // separator lines.
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#e6eaf0"));
        p.setOpacity(brightness_);
        for (int c = 0; c < 4; ++c) {
            // The 24 px are a 12 px margin at each side of the column. At a width of 402 a column
            // is 100 px: the second header bar would be 76 * 0.3 * 0.7 = 16 px and is raised to
            // 18.
            double length = std::max(18.0, (column - 24) * std::min(0.9, ANCHOS[c] * factor));
            QRectF bar(1 + c * column + 12, centre_y - bar_h / 2, length, bar_h);
            p.drawRoundedRect(bar, bar_h / 2, bar_h / 2);
        }
        p.restore();
    };
    auto line = [&](double y, const char* colour) {
        p.setPen(QPen(QColor(colour), 1));
        p.drawLine(QPointF(1, y), QPointF(w - 2, y));
    };

    bars(0.7, header / 2.0, 8);
    line(header, "#e5e9ef");
    for (int i = 0; i < rows; ++i) {
        double top = header + i * row;
        bars(VARIA[i], top + row / 2.0, 10);
        // No line below the last row, where the placeholder ends.
        if (i < rows - 1) line(top + row, "#f0f2f5");
    }
}

}  // namespace ovrin::ui::widgets
