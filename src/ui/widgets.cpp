/*
 * Builds the small display widgets and settles how each changes its look after construction. A
 * change goes through the widget's own setter, which stores the new text, swaps an object name,
 * property, stylesheet or pixmap, and makes Qt polish again where the look depends on it. Minimum
 * widths are measured only after polishing, because the stylesheet decides the font. Badge,
 * IconPill and CountBadge call their own set() at the end of construction, so first and later
 * states take one path. Pictures are looked up on disk at each call, with a plain fallback when
 * the file is not there.
 */
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/assets.h"
#include "ui/icons.h"
#include "ui/styles.h"

namespace ovrin::ui::widgets {

namespace fs = std::filesystem;

namespace {

// The part of logo.svg the windows show: its cloud.
const QRectF LOGO_CLOUD(55, 106, 530, 274);

// generic_string() writes forward slashes on every platform, the form a stylesheet's url() needs,
// where a backslash would start an escape.
QString path_text(const fs::path& path) { return QString::fromStdString(path.generic_string()); }

// A one-line label that ends a text too long for its width with "…"; a cut
// text without a tooltip of its own shows whole as its tooltip.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Only the automatic tooltip is handled here. Once a tooltip of its own is set, the request
    // goes on to QLabel.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ToolTip && toolTip().isEmpty()) {
            auto* help = static_cast<QHelpEvent*>(e);
            // Compares against the same width paintEvent() elides to, so the tooltip appears just
            // when the text is cut.
            if (fontMetrics().horizontalAdvance(text()) > contentsRect().width())
                QToolTip::showText(help->globalPos(), text(), this);
            else
                QToolTip::hideText();
            return true;
        }
        return QLabel::event(e);
    }

    // Replaces QLabel's painting altogether: text() stays whole and is shortened anew for the
    // current width at each paint.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QRect area = contentsRect();
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, static_cast<int>(alignment()),
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// Makes rules that depend on the object name or a dynamic property take effect again.
void repolish(QWidget* widget) {
    // Qt matches stylesheet rules while polishing and keeps the result, so the old match is
    // dropped before the new one is made.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

QWidget* logo_widget(int height, QWidget* parent) {
    fs::path file = assets::dir() / "logo.svg";
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
        auto* logo = new QSvgWidget(path_text(file), parent);
        if (logo->renderer()->isValid()) {
            // Loading sets the view box from the file, so the crop to the cloud has to come after
            // it.
            logo->renderer()->setViewBox(LOGO_CLOUD);
            // Multiplies before dividing, as 530 / 274 alone would be 1 in whole numbers: a height
            // of 48 gives 25440 / 274 = 92 px.
            logo->setFixedSize(height * 530 / 274, height);
            logo->setStyleSheet("background: transparent;");
            return logo;
        }
        // A file that does not parse would otherwise leave an empty widget among the parent's
        // children.
        delete logo;
    }
    auto* word = new QLabel("Ovrin", parent);
    word->setObjectName("brand");
    return word;
}

Brand::Brand(int height, std::optional<int> font_px, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // The cloud sits a little low so that it lines up with the word's letters.
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    // For a height of 36, the space above is 36 * 26 / 100 = 9 px and the logo below is 36 * 88 /
    // 100 = 31 px high.
    column->setContentsMargins(0, std::max(2, height * 26 / 100), 0, 0);
    column->setSpacing(0);
    column->addWidget(logo_widget(std::max(8, height * 88 / 100), box));
    column->addStretch(1);
    row->addWidget(box);

    word_ = new QLabel(QString("Ovrin<span style='color:%1'>.</span>").arg(styles::PRIMARY), this);
    word_->setTextFormat(Qt::RichText);
    word_->setObjectName("brand");
    // The word is pushed down separately from the cloud: at height 36 the padding is max(4, 10) +
    // 5 = 15 px.
    QString own = QString("padding-top: %1px; margin-left: -2px;").arg(std::max(4, height * 30 / 100) + 5);
    // Without font_px no size is written here, which leaves it to the application's rule for
    // "brand".
    if (font_px) own.prepend(QString("font-size: %1px; ").arg(*font_px));
    word_->setStyleSheet(own);
    row->addWidget(word_);

    // A sheet without a selector also applies to the children, so the logo's box and the word turn
    // transparent too.
    setStyleSheet("background: transparent;");
}

Badge::Badge(const QString& text, const QString& kind, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    // Qt drops a corner radius larger than half the height: at 20 px the
    // 10 px radius makes a capsule, and a row taller than that does not stretch it.
    setMinimumHeight(20);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    set(text, kind);
}

QString Badge::object_name_for(const QString& kind) {
    if (kind == "ok") return "badgeOk";
    if (kind == "warn") return "badgeWarn";
    if (kind == "bad") return "badgeBad";
    if (kind == "pill") return "pill";
    return "badgeMuted";
}

void Badge::set(const QString& text, const QString& kind) {
    setText(text);
    setObjectName(object_name_for(kind));
    // Comes before the measurement below, since the new object name may bring another font.
    repolish(this);
    // The 26 px are room beside the text: a text 34 px wide asks for at least 60 px.
    setMinimumWidth(fontMetrics().horizontalAdvance(text) + 26);
}

IconPill::IconPill(const QString& icon_name, const QString& text, const QString& tone, int icon_size,
                   QWidget* parent)
    : QFrame(parent), icon_name_(icon_name), icon_size_(icon_size) {
    setObjectName("iconPill");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 12, 4);
    row->setSpacing(6);
    icon_ = icons::icon_label(icon_name, icons::tone_or(tone, "muted").fg, icon_size, this);
    text_ = new QLabel(this);
    text_->setObjectName("iconPillText");
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    set(text, tone);
}

void IconPill::set(const QString& text, const QString& tone) {
    // Kept as given, even when the table lacks it and the icon is drawn as "muted".
    tone_ = tone;
    text_->setText(text);
    // Before its first polish the label still has the default font, and the width would be
    // measured with that.
    text_->ensurePolished();
    text_->setMinimumWidth(text_->fontMetrics().horizontalAdvance(text) + 14);
    icon_->setPixmap(icons::pixmap(icon_name_, icons::tone_or(tone, "muted").fg, icon_size_));
}

void IconPill::set_icon(const QString& name) { icon_name_ = name; }

PlanBanner::PlanBanner(std::function<void()> on_plans, QWidget* parent) : QFrame(parent) {
    setObjectName("planBanner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(10);
    icon_ = icons::icon_label("info-circle-fill", "#6b7280", 16, this);
    text_ = new QLabel(this);
    text_->setObjectName("planBannerText");
    text_->setWordWrap(true);
    button_ = new QPushButton(this);
    button_->setObjectName("planBannerBtn");
    button_->setCursor(Qt::PointingHandCursor);
    button_->hide();
    // An empty function is allowed and makes the click do nothing; calling it unchecked would
    // throw.
    QObject::connect(button_, &QPushButton::clicked, this, [on_plans = std::move(on_plans)] {
        if (on_plans) on_plans();
    });
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    // Stays hidden until apply() shows it with a text.
    hide();
}

void PlanBanner::apply(const QString& tone, const QString& icon, const char* color, const QString& text) {
    setProperty("tone", tone);
    icon_->setPixmap(icons::pixmap(icon, QString::fromLatin1(color), 16));
    text_->setText(text);
    show();
    // The tone rules of the banner and of its text depend on the property.
    repolish(this);
    repolish(text_);
}

void PlanBanner::show_info(const QString& text) {
    // An earlier alert may have left the button showing.
    button_->hide();
    apply("info", "info-circle-fill", "#6b7280", text);
}

void PlanBanner::show_alert(const QString& text, const QString& boton) {
    button_->setText(boton);
    button_->show();
    apply("alert", "exclamation-triangle-fill", "#f59e0b", text);
}

// The tone property is left alone, so tone() still names the last notice after hiding.
void PlanBanner::hide_banner() { hide(); }

QString PlanBanner::tone() const { return property("tone").toString(); }

CountBadge::CountBadge(int count, QWidget* parent) : QLabel(parent) {
    setFixedHeight(20);
    setAlignment(Qt::AlignCenter);
    set(count);
}

void CountBadge::set(int count) {
    count_ = count;
    // Only the text is capped: 99 shows as "99" and 100 as "99+", while count() returns the real
    // number.
    QString text = count < 100 ? QString::number(count) : QStringLiteral("99+");
    setText(text);
    // The radius is half the fixed height of 20 px, which rounds the ends fully.
    setStyleSheet(QString("background-color: %1; color: #ffffff; border-radius: 10px; font-family: %2; "
                          "font-size: 11px; font-weight: 700; padding: 0px 6px;")
                      .arg(count != 0 ? styles::PRIMARY : "#c9d1da", styles::HEAD));
    ensurePolished();
    // The 12 px are the left and right padding. A digit 7 px wide needs 19 px and gets 20, so the
    // bubble stays a circle.
    setMinimumWidth(std::max(20, fontMetrics().horizontalAdvance(text) + 12));
}

StatTile::StatTile(const QString& label_text, const QString& value_text, const QString& detail_text,
                   const QString& icon, QWidget* parent)
    : QFrame(parent), own_icon_(icon) {
    setObjectName("tile");
    setFixedHeight(76);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    icon_ = new icons::RoundIcon(icon, "primary", 36, this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    label = new ElidedLabel(label_text, this);
    label->setObjectName("kpiLabel");
    value = new ElidedLabel(value_text, this);
    value->setObjectName("kpi");
    detail = new ElidedLabel(detail_text, this);
    detail->setObjectName("kpiDetail");
    // Tiles share a row in equal widths: a long detail is cut short (its
    // tooltip holds it whole) instead of widening its tile.
    for (QLabel* text : {label, value, detail}) text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addStretch(1);
    column->addWidget(label);
    column->addWidget(value);
    column->addWidget(detail);
    column->addStretch(1);
    row->addLayout(column, 1);
}

void StatTile::set(const QString& value_text, const QString& detail_text, const QString& kind, const QString& icon) {
    value->setText(value_text);
    detail->setText(detail_text);
    // Set even when the detail fits. From then on a non-empty detail uses this tooltip, while
    // label and value rely on ElidedLabel's automatic one.
    detail->setToolTip(detail_text);
    bool toned = kind == "ok" || kind == "warn" || kind == "bad";
    // own_icon_ is only read, so a later call without an icon returns to the one given at
    // construction.
    icon_->set(icon.isEmpty() ? own_icon_ : icon, toned ? kind : QStringLiteral("primary"));
}

QString dots_background_qss(const QString& selector) {
    fs::path picture = assets::dir() / "world-map-dots.png";
    std::error_code ec;
    if (!fs::is_regular_file(picture, ec)) return QString("%1 { background-color: #ffffff; }").arg(selector);
    // The two-argument arg() fills both places in one pass, so a "%1" inside the path is not
    // replaced in turn.
    return QString(
               "%1 { background-color: #ffffff; background-image: url(\"%2\"); background-position: center; "
               "background-repeat: no-repeat; }")
        .arg(selector, path_text(picture));
}

}  // namespace ovrin::ui::widgets
