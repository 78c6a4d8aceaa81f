// Monochrome SVG icons (the Bootstrap Icons set in assets/icons) drawn in any
// colour by replacing the SVG's currentColor, at a pixel density that stays
// sharp on scaled displays; the tone palette and the round icon badge.
//
// Each SVG text (or its absence) is read once per name for the life of the
// process. UI thread only.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <filesystem>
#include <optional>

namespace ovrin::ui::icons {

// A tone: foreground and soft background colour.
struct Tone {
    const char* fg;
    const char* bg;
};
struct NamedTone {
    const char* name;
    Tone tone;
};
inline constexpr NamedTone TONES[] = {
    {"ok", {"#16a34a", "#e7f6ec"}},      {"warn", {"#b45309", "#fef3dd"}},
    {"bad", {"#b91c1c", "#fdecec"}},     {"muted", {"#6b7280", "#eef1f5"}},
    {"primary", {"#0ea2bd", "#e6f6f9"}},
};
// The tone of `name`, absent when the table has no such tone.
std::optional<Tone> find_tone(const QString& name);
// The tone of `name`, or the one of `fallback` (which must be in the table).
Tone tone_or(const QString& name, const char* fallback);

inline constexpr char DEFAULT_COLOR[] = "#1a1f24";

// Pixel density for icons: the primary screen's device pixel ratio rounded
// up, at least 2; 2 when there is no application or screen.
int densidad();
// The same rule for a given ratio.
int density_for(double device_pixel_ratio);

// A transparent square pixmap of `size` interface pixels (size × densidad()
// real pixels), tagged with that density.
QPixmap lienzo(int size);

// The icon `name` drawn on lienzo(size) in `color`; a missing SVG gives the
// empty transparent pixmap.
QPixmap pixmap(const QString& name, const QString& color = DEFAULT_COLOR, int size = 18);
QIcon icon(const QString& name, const QString& color = DEFAULT_COLOR, int size = 18);
// A label showing that pixmap, fixed at size × size, transparent background.
QLabel* icon_label(const QString& name, const QString& color = DEFAULT_COLOR, int size = 18,
                   QWidget* parent = nullptr);

// A round icon badge: the icon at half the size in the tone's foreground on a
// circle of the tone's background. A tone outside the table is "primary".
class RoundIcon : public QLabel {
public:
    explicit RoundIcon(const QString& name, const QString& tone = "primary", int size = 44,
                       QWidget* parent = nullptr);
    // Redraws both the icon and the circle.
    void set(const QString& name, const QString& tone = "primary");
    const QString& name() const { return name_; }
    const QString& tone() const { return tone_; }

private:
    QString name_;
    QString tone_;
    int size_;
};

// The folder the SVG files are read from: icons in the assets folder. When
// the assets folder changes (tests), the texts read so far are forgotten.
std::filesystem::path icons_dir();

}  // namespace ovrin::ui::icons
