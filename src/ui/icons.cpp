/*
 * Turns a named SVG file into a coloured pixmap, icon, label or round badge. The drawing functions
 * all go through pixmap(), which takes a transparent canvas at the screen's density, fetches the
 * SVG text from a process-wide cache, puts the colour in and renders it. A missing or invalid SVG
 * leaves the canvas empty, so callers get a pixmap of the expected size either way.
 */
#include "ui/icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <map>

#include "ui/assets.h"

namespace ovrin::ui::icons {

namespace fs = std::filesystem;

namespace {

// SVG texts by icon name, absent when the file could not be read; kept for the
// life of the process (or until the assets folder changes).
struct TextCache {
    unsigned generation = 0;
    std::map<QString, std::optional<QByteArray>> texts;
};

// The returned reference points into the cache: adding other names leaves it valid, but the clear
// after a change of generation does not, so use it before the next call.
const std::optional<QByteArray>& svg_text(const QString& name) {
    static TextCache cache;
    if (cache.generation != assets::generation()) {
        cache.texts.clear();
        cache.generation = assets::generation();
    }
    auto it = cache.texts.find(name);
    if (it != cache.texts.end()) return it->second;
    std::optional<QByteArray> text;
    QFile file(QString::fromStdString((icons_dir() / (name.toStdString() + ".svg")).string()));
    if (file.open(QIODevice::ReadOnly)) text = file.readAll();
    // A failed read is stored too, as an empty optional, so a file that appears later is not seen
    // until the generation changes.
    return cache.texts.emplace(name, std::move(text)).first->second;
}

}  // namespace

std::optional<Tone> find_tone(const QString& name) {
    for (const auto& t : TONES)
        if (name == QLatin1String(t.name)) return t.tone;
    return std::nullopt;
}

Tone tone_or(const QString& name, const char* fallback) {
    if (auto t = find_tone(name)) return *t;
    return *find_tone(QString::fromLatin1(fallback));
}

fs::path icons_dir() { return assets::dir() / "icons"; }

// Rounds up with a floor of 2: 1.25 gives 2, 2.5 gives 3.
int density_for(double device_pixel_ratio) {
    // A ratio of exactly 2 must stay 2 despite floating-point noise.
    return std::max(2, static_cast<int>(std::ceil(device_pixel_ratio - 1e-6)));
}

int densidad() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 2;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 2;
    return density_for(screen->devicePixelRatio());
}

QPixmap lienzo(int size) {
    int density = densidad();
    QPixmap canvas(size * density, size * density);
    // From here painters work in interface pixels: size 18 at density 2 is 36 real pixels, still
    // drawn as 18 by 18.
    canvas.setDevicePixelRatio(density);
    canvas.fill(Qt::transparent);
    return canvas;
}

QPixmap pixmap(const QString& name, const QString& color, int size) {
    QPixmap canvas = lienzo(size);
    const auto& text = svg_text(name);
    if (!text) return canvas;
    // A copy, so the cached text keeps its currentColor for the next colour.
    QByteArray svg = *text;
    svg.replace("currentColor", color.toUtf8());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return canvas;
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return canvas;
}

QIcon icon(const QString& name, const QString& color, int size) { return QIcon(pixmap(name, color, size)); }

QLabel* icon_label(const QString& name, const QString& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap(name, color, size));
    label->setFixedSize(size, size);
    label->setStyleSheet("background: transparent;");
    return label;
}

RoundIcon::RoundIcon(const QString& name, const QString& tone, int size, QWidget* parent)
    : QLabel(parent), size_(size) {
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    set(name, tone);
}

void RoundIcon::set(const QString& name, const QString& tone) {
    name_ = name;
    tone_ = tone;
    Tone colours = tone_or(tone, "primary");
    setStyleSheet(QString("background-color: %1; border-radius: %2px;")
                      .arg(QLatin1String(colours.bg))
                      .arg(size_ / 2));
    // The qualifier is needed because QLabel's own pixmap() hides the free function here.
    setPixmap(icons::pixmap(name, QString::fromLatin1(colours.fg), size_ / 2));
}

}  // namespace ovrin::ui::icons
