// The shared widgets of every window: logo and brand, soft shadow, badges and
// pills, the on/off switch, the spinner shown in a busy button, skeleton rows
// standing in for a table, the plan notice, the count bubble, the dashboard's
// stat tile and the dotted background of the sign-in windows.
//
// Looks come from the application stylesheet through object names wherever a
// name can say it (styles.h); UI thread only.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QTableView;
class QTimer;
class QVariantAnimation;

namespace ovrin::ui::icons {
class RoundIcon;
}

namespace ovrin::ui::widgets {

// The logo's cloud, `height` px high and height × 530 / 274 px wide, on a
// transparent background. Without SVG display or logo.svg: the word "Ovrin"
// with object name "brand".
QWidget* logo_widget(int height = 48, QWidget* parent = nullptr);

// Logo and word side by side: the word is "Ovrin" with a teal full stop.
class Brand : public QWidget {
public:
    explicit Brand(int height = 36, std::optional<int> font_px = std::nullopt, QWidget* parent = nullptr);
    QLabel* word() const { return word_; }

private:
    QLabel* word_;
};

// A soft drop shadow below `widget`.
void add_shadow(QWidget* widget, qreal blur = 28, qreal dy = 8, int alpha = 22);

// A centred pill label whose kind ("ok", "warn", "bad", "muted", "pill")
// picks its look; any other kind looks like "muted".
class Badge : public QLabel {
public:
    explicit Badge(const QString& text = {}, const QString& kind = "muted", QWidget* parent = nullptr);
    void set(const QString& text, const QString& kind);
    // The object name a kind gives the badge.
    static QString object_name_for(const QString& kind);
};

// A neutral capsule with an icon and a text; only the icon carries the tone.
class IconPill : public QFrame {
public:
    explicit IconPill(const QString& icon_name, const QString& text = {}, const QString& tone = "muted",
                      int icon_size = 14, QWidget* parent = nullptr);
    // Sets the text and redraws the icon in the tone's colour (a tone outside
    // the table is "muted").
    void set(const QString& text, const QString& tone);
    // The icon the next set() draws.
    void set_icon(const QString& name);
    QLabel* icon_label() const { return icon_; }
    QLabel* text_label() const { return text_; }
    const QString& icon_name() const { return icon_name_; }
    const QString& tone() const { return tone_; }

private:
    QLabel* icon_;
    QLabel* text_;
    QString icon_name_;
    QString tone_;
    int icon_size_;
};

// An on/off switch: a checkable button whose knob slides to the end that
// matches its state, also when the state is set with the signals blocked.
class Switch : public QAbstractButton {
public:
    static constexpr int SLIDE_MS = 140;

    explicit Switch(int width = 40, int height = 22, QWidget* parent = nullptr);
    // Knob position: 0 at the left (off) to 1 at the right (on).
    qreal position() const { return position_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;

private:
    qreal position_ = 0;
    QVariantAnimation* slide_;
};

// One frame of a spinner on icons::lienzo(size): a faint full ring and a 100°
// arc that turns clockwise as `angle` grows.
QPixmap spinner_pixmap(int angle, int size = 16, int thickness = 2, const QString& color = "#ffffff");

// Spins a spinner in place of a button's icon while some work runs; stop()
// puts the button's own icon back.
class ButtonSpinner : public QObject {
public:
    static constexpr int FRAME_MS = 40;
    static constexpr int STEP_DEGREES = 30;

    explicit ButtonSpinner(QAbstractButton* button, int size = 16, int thickness = 2,
                           const QString& color = "#ffffff");
    void start();
    void stop();
    bool running() const;
    int angle() const { return angle_; }

private:
    void frame();

    QAbstractButton* button_;
    int size_;
    int thickness_;
    QString color_;
    QIcon saved_;
    int angle_ = 0;
    QTimer* timer_;
};

// Skeleton rows standing in for a table while its real rows are not there
// yet: the table's header and row heights, pulsing grey bars. The pulse runs
// only while shown.
class FilasFantasma : public QWidget {
public:
    static constexpr int PULSE_MS = 1600;

    explicit FilasFantasma(QTableView* tabla, QWidget* parent = nullptr);
    int header_height() const;
    int row_height() const;
    // Whole rows that fit below the header, from 1 to 6.
    int filas() const;
    qreal brightness() const { return brightness_; }
    bool pulsing() const;
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTableView* tabla_;
    qreal brightness_ = 0.45;
    QVariantAnimation* pulse_;
};

// The plan notice strip above the dashboard: a grey note, or an amber alert
// with a button that calls `on_plans`.
class PlanBanner : public QFrame {
public:
    explicit PlanBanner(std::function<void()> on_plans, QWidget* parent = nullptr);
    void show_info(const QString& text);
    void show_alert(const QString& text, const QString& boton);
    void hide_banner();
    // "info" or "alert" after the first show, empty before.
    QString tone() const;
    QLabel* icon_label() const { return icon_; }
    QLabel* text_label() const { return text_; }
    QPushButton* button() const { return button_; }

private:
    void apply(const QString& tone, const QString& icon, const char* color, const QString& text);

    QLabel* icon_;
    QLabel* text_;
    QPushButton* button_;
};

// A round count bubble: teal with a count, grey at zero, "99+" from 100 on.
class CountBadge : public QLabel {
public:
    explicit CountBadge(int count = 0, QWidget* parent = nullptr);
    void set(int count);
    int count() const { return count_; }
    bool zero_look() const { return count_ == 0; }

private:
    int count_ = 0;
};

// A dashboard tile: a round icon beside a label, a value and a detail.
class StatTile : public QFrame {
public:
    explicit StatTile(const QString& label_text, const QString& value_text = "-", const QString& detail_text = {},
                      const QString& icon = "info-circle-fill", QWidget* parent = nullptr);
    // Sets value and detail (the detail's tooltip too, so a cut detail can be
    // read) and redraws the icon: `icon` when given, else the tile's own, in
    // tone `kind` when it is ok, warn or bad, else primary. The icon given
    // here is not remembered.
    void set(const QString& value_text, const QString& detail_text, const QString& kind = {},
             const QString& icon = {});
    icons::RoundIcon* round_icon() const { return icon_; }

    QLabel* label;
    QLabel* value;
    QLabel* detail;

private:
    icons::RoundIcon* icon_;
    QString own_icon_;
};

// Stylesheet text for a window's background: white with world-map-dots.png
// centred and not repeated, or plain white without the picture.
QString dots_background_qss(const QString& selector);

}  // namespace ovrin::ui::widgets
