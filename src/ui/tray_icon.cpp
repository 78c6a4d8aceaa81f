/*
 * Draws the tray icon for a server state by painting the logo and then a coloured dot over it.
 * tray_icon_for asks tray_logo for the picture once, tray_dot_colour for the fill, and gathers one
 * pixmap per size in a single QIcon.
 */
#include "ui/tray_icon.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <filesystem>

#include "ui/assets.h"
#include "ui/icons.h"
#include "ui/styles.h"

namespace ovrin::ui {

namespace {

constexpr char GREY[] = "#9ca3af";

}  // namespace

QIcon tray_logo() {
    // With an error code, a path that cannot be examined counts as absent and does not throw, so
    // the next source is tried.
    std::error_code ec;
    std::filesystem::path ico = assets::dir() / "logo.ico";
    if (std::filesystem::is_regular_file(ico, ec)) return QIcon(QString::fromStdString(ico.string()));
    if (!QApplication::windowIcon().isNull()) return QApplication::windowIcon();
    std::filesystem::path svg = assets::dir() / "logo.svg";
    if (std::filesystem::is_regular_file(svg, ec)) return QIcon(QString::fromStdString(svg.string()));
    return icons::icon("shield-lock-fill", styles::PRIMARY, 32);
}

QColor tray_dot_colour(TrayState state) {
    switch (state) {
    case TrayState::running: return QColor(styles::GREEN);
    case TrayState::offline: return QColor(styles::AMBER);
    case TrayState::attention: return QColor(styles::RED);
    case TrayState::stopped: break;
    }
    return QColor(GREY);
}

QIcon tray_icon_for(TrayState state) {
    const QIcon logo = tray_logo();
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap picture(size, size);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        logo.paint(&p, QRect(0, 0, size, size));
        // The dot sits in the lower right corner with a white ring, so it
        // reads on light and dark panels alike.
        const qreal d = size * 0.46;
        // At size 16 the dot is 7.36 wide and starts at 8.64, with a ring 1 wide; at 64 it is
        // 29.44 wide with a ring of 4.
        const QRectF dot(size - d, size - d, d, d);
        p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
        p.setBrush(tray_dot_colour(state));
        p.drawEllipse(dot.adjusted(0.5, 0.5, -0.5, -0.5));
        p.end();
        out.addPixmap(picture);
    }
    return out;
}

}  // namespace ovrin::ui
