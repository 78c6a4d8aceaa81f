/*
 * Checks the shared widgets mostly by what they paint: a test builds a widget, changes it through
 * its setters and compares the colour at a chosen point with the expected one. Those points follow
 * from the widgets' sizes, paddings and radii, so a change of layout can move them off target. The
 * moving parts (switch, button spinner, skeleton) are awaited with wait_until instead of a fixed
 * delay. Several tests write files into the fixture's assets folder first, because the icon, logo
 * and background code draws something else when a file is missing or unusable.
 */
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPushButton>
#include <QSvgWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

#include "look_fixture.h"
#include "ui/icons.h"
#include "ui/widgets.h"

namespace ovrin::ui::widgets {
namespace {

using Widgets = LookTest;

// Puts `child` in a card as the windows do and shows it.
std::unique_ptr<QFrame> in_card(QWidget* child) {
    // The object name makes the stylesheet's card rules apply around the child. The card becomes
    // the child's parent, so the child must come from new and lives only as long as the returned
    // pointer.
    auto card = std::make_unique<QFrame>();
    card->setObjectName("card");
    auto* box = new QVBoxLayout(card.get());
    box->setContentsMargins(10, 10, 10, 10);
    box->addWidget(child);
    card->show();
    return card;
}

// Inside the padding at the left end, clear of the text and of the rounded corners.
QPoint left_padding(QWidget* w) { return w->mapTo(w->window(), QPoint(4, w->height() / 2)); }

TEST_F(Widgets, BadgeKindPicksItsLookAlsoInsideACard) {
    // The last two kinds are not badge kinds, and both come out muted. "danger" is a styled name
    // elsewhere, yet it must not leak through as a badge look.
    struct Case {
        const char* kind;
        const char* name;
        const char* background;
    } cases[] = {
        {"ok", "badgeOk", "#e7f6ec"},   {"warn", "badgeWarn", "#fef3dd"}, {"bad", "badgeBad", "#fdecec"},
        {"muted", "badgeMuted", "#eef1f5"}, {"pill", "pill", "#e6f6f9"},     {"danger", "badgeMuted", "#eef1f5"},
        {"", "badgeMuted", "#eef1f5"},
    };
    auto* badge = new Badge("WireGuard", "ok");
    auto card = in_card(badge);
    for (const auto& c : cases) {
        // One shown badge goes through all the kinds, so each step also proves that a new object
        // name restyles a widget that was already polished.
        badge->set("WireGuard", c.kind);
        EXPECT_EQ(badge->objectName(), c.name) << c.kind;
        EXPECT_EQ(painted(card.get(), left_padding(badge)), QColor(c.background)) << c.kind;
        // The minimum width covers the text plus at least 26 px, so a tight layout cannot cut the
        // label.
        EXPECT_GE(badge->minimumWidth(), badge->fontMetrics().horizontalAdvance("WireGuard") + 26);
    }
}

TEST_F(Widgets, OnlyThePillsIconCarriesTheToneAndRoundIconsFallBackToPrimary) {
    write_icon("dot");
    // The unknown tone "sky-blue" tells the two widgets apart: the pill falls back to the muted
    // grey, the round icon to the primary teal.
    struct Case {
        const char* tone;
        const char* pill_icon;
        const char* round_icon;
    } cases[] = {
        {"ok", "#16a34a", "#16a34a"},       {"warn", "#b45309", "#b45309"},   {"bad", "#b91c1c", "#b91c1c"},
        {"muted", "#6b7280", "#6b7280"},    {"primary", "#0ea2bd", "#0ea2bd"}, {"sky-blue", "#6b7280", "#0ea2bd"},
    };
    IconPill pill("dot", "eth0", "ok");
    icons::RoundIcon round("dot", "ok");
    for (const auto& c : cases) {
        pill.set("eth0", c.tone);
        EXPECT_EQ(pixel(pill.icon_label()->pixmap(), {14, 14}), QColor(c.pill_icon)) << c.tone;
        round.set("dot", c.tone);
        // The point is in device pixels. (22, 22) lies inside a pixmap of 22 interface pixels only
        // because that is drawn at a higher density; at density 2 it is the centre of 44 × 44.
        EXPECT_EQ(pixel(round.pixmap(), {22, 22}), QColor(c.round_icon)) << c.tone;
    }
    EXPECT_EQ(round.size(), QSize(44, 44));
    // The icon takes half the width of the 44 px widget around it.
    EXPECT_EQ(round.pixmap().deviceIndependentSize(), QSizeF(22, 22));
}

TEST_F(Widgets, IconPillTakesANewIconAtTheNextSet) {
    write_icon("dot");
    IconPill pill("missing", "eth0", "ok");
    // An icon that has no file leaves the pixmap transparent at its centre instead of failing.
    EXPECT_EQ(pixel(pill.icon_label()->pixmap(), {14, 14}).alpha(), 0);
    pill.set_icon("dot");
    // set_icon only remembers the name; nothing is redrawn until set() supplies text and tone.
    EXPECT_EQ(pixel(pill.icon_label()->pixmap(), {14, 14}).alpha(), 0);
    pill.set("wlan0", "warn");
    EXPECT_EQ(pixel(pill.icon_label()->pixmap(), {14, 14}), QColor("#b45309"));
    EXPECT_EQ(pill.text_label()->text(), "wlan0");
}

TEST_F(Widgets, CountBadgeTextAndColour) {
    // The text is capped above 99: 99 stays "99" and 100 becomes "99+". Zero comes again at the
    // end to prove that the grey returns after a coloured count.
    struct Case {
        int count;
        const char* text;
        const char* background;
    } cases[] = {{0, "0", "#c9d1da"},  {1, "1", "#0ea2bd"},    {99, "99", "#0ea2bd"},
                 {100, "99+", "#0ea2bd"}, {1234, "99+", "#0ea2bd"}, {0, "0", "#c9d1da"}};
    auto* badge = new CountBadge(5);
    auto card = in_card(badge);
    for (const auto& c : cases) {
        badge->set(c.count);
        EXPECT_EQ(badge->text(), c.text) << c.count;
        EXPECT_GE(badge->minimumWidth(), 20);
        EXPECT_EQ(painted(card.get(), left_padding(badge)), QColor(c.background)) << c.count;
    }
}

TEST_F(Widgets, SwitchSetWithBlockedSignalsStillMovesTheKnob) {
    Switch s;
    s.show();
    EXPECT_EQ(s.size(), QSize(40, 22));
    int toggles = 0;
    QObject::connect(&s, &QAbstractButton::toggled, [&] { ++toggles; });

    // Blocked signals mean that toggled is not emitted, so a knob moved only by that signal would
    // stay at the left while the switch is already on.
    s.blockSignals(true);
    s.setChecked(true);
    s.blockSignals(false);
    // The position runs from 0.0 (off) to 1.0 (on). The colours below hold only for a knob at
    // rest, hence the ASSERT.
    ASSERT_TRUE(wait_until([&] { return s.position() == 1.0; }));
    EXPECT_EQ(toggles, 0);
    // Knob at the right (centre x = 2 + 9 + 18), teal track at the left.
    EXPECT_EQ(painted(&s, {29, 11}), QColor(Qt::white));
    EXPECT_EQ(painted(&s, {6, 11}), QColor("#0ea2bd"));

    // A click takes the ordinary path: one toggled signal, and the knob slides back.
    s.click();
    EXPECT_EQ(toggles, 1);
    EXPECT_FALSE(s.isChecked());
    ASSERT_TRUE(wait_until([&] { return s.position() == 0.0; }));
    // At rest on the left the knob's centre is x = 2 + 9 = 11, which is 18 px short of the
    // right-hand one; x = 34 is then bare track.
    EXPECT_EQ(painted(&s, {11, 11}), QColor(Qt::white));
    EXPECT_EQ(painted(&s, {34, 11}), QColor("#d7dce3"));

    // The switch is off here, so the disabled track is compared with the grey of an enabled one
    // that is off.
    s.setEnabled(false);
    EXPECT_EQ(painted(&s, {34, 11}), QColor("#e5e9ef"));
}

TEST_F(Widgets, SwitchChangedMidwayComesToRestAtTheLastState) {
    Switch s;
    s.show();
    // The three changes come without the event loop running in between, so each later one meets a
    // knob that has not arrived. Only the last state may decide where it stops.
    s.setChecked(true);
    s.setChecked(false);
    s.setChecked(true);
    ASSERT_TRUE(wait_until([&] { return s.position() == 1.0; }));
    s.setChecked(false);
    ASSERT_TRUE(wait_until([&] { return s.position() == 0.0; }));
}

// The colour of the ring at `degrees` (anticlockwise from three o'clock) of a 16 px spinner.
QColor ring_at(const QPixmap& frame, double degrees) {
    double rad = degrees * M_PI / 180;
    // Ring centre (8, 8), radius 6 in interface pixels; the frame is drawn at density 2.
    return pixel(frame, QPoint(qRound((8 + 6 * std::cos(rad)) * 2), qRound((8 - 6 * std::sin(rad)) * 2)));
}

// The samples sit well away from the arc's ends: 50° is the middle of 0° to 100° and 230° is
// opposite. After the quarter turn the middle is -40°, and 50° shows only the faint ring.
TEST(Spinner, ArcTurnsClockwiseOverAFaintRing) {
    QPixmap first = spinner_pixmap(0);
    ASSERT_EQ(first.size(), QSize(32, 32));
    EXPECT_GT(ring_at(first, 50).alpha(), 200);  // the arc spans 0° to 100°
    EXPECT_LT(ring_at(first, 230).alpha(), 100);
    EXPECT_GT(ring_at(first, 230).alpha(), 40);  // the faint ring is there

    QPixmap later = spinner_pixmap(90);  // a quarter turn clockwise: -90° to 10°
    EXPECT_GT(ring_at(later, -40).alpha(), 200);
    EXPECT_LT(ring_at(later, 50).alpha(), 100);
    // rgb() leaves the alpha out, so this compares the colour alone.
    EXPECT_EQ(ring_at(later, -40).rgb(), QColor("#ffffff").rgb());
}

TEST_F(Widgets, ButtonSpinnerPutsTheButtonsOwnIconBack) {
    write_icon("dot");
    QPushButton button("Start");
    QIcon own = icons::icon("dot", "#ffffff", 16);
    button.setIcon(own);
    // The spinner works on the button through a pointer; declared after it, it is destroyed first.
    ButtonSpinner spinner(&button);

    spinner.stop();  // not running: nothing happens
    // Copies of an icon share their cacheKey and an icon built anew gets another, so equal keys
    // prove that the button has its very own icon and not a lookalike.
    EXPECT_EQ(button.icon().cacheKey(), own.cacheKey());

    spinner.start();
    EXPECT_TRUE(spinner.running());
    EXPECT_NE(button.icon().cacheKey(), own.cacheKey());
    // An angle other than 0 shows that the timer really ticks; it advances in whole steps of
    // STEP_DEGREES.
    ASSERT_TRUE(wait_until([&] { return spinner.angle() != 0; }));
    EXPECT_EQ(spinner.angle() % ButtonSpinner::STEP_DEGREES, 0);
    spinner.start();  // already running: must not take a spinner frame for the button's icon
    spinner.stop();
    EXPECT_FALSE(spinner.running());
    EXPECT_EQ(button.icon().cacheKey(), own.cacheKey());
}

TEST(Skeleton, DrawsTheRowsThatFitBetweenOneAndSix) {
    QTableWidget table(0, 4);
    // The skeleton takes its row height from the table's default section size, so its ghost rows
    // match the real ones.
    table.verticalHeader()->setDefaultSectionSize(36);
    FilasFantasma skeleton(&table);
    const int header = skeleton.header_height();
    EXPECT_GE(header, 28);
    EXPECT_EQ(skeleton.row_height(), 36);
    // The count is (height - header) / 36 rounded down, then held between 1 and 6. With a header
    // of 28, a height of 135 gives 107 / 36 = 2; a height of 10 would give none and is raised to
    // 1, and 2000 is cut to 6.
    struct Case {
        int height;
        int rows;
    } cases[] = {{10, 1}, {header + 35, 1}, {header + 36, 1}, {header + 2 * 36 + 35, 2}, {header + 6 * 36, 6},
                 {2000, 6}};
    for (const auto& c : cases) {
        skeleton.resize(400, c.height);
        EXPECT_EQ(skeleton.filas(), c.rows) << "height " << c.height;
    }
    // The table's setting is read again on each call, so a later change counts without telling the
    // skeleton: 20 is raised to 30.
    table.verticalHeader()->setDefaultSectionSize(20);
    EXPECT_EQ(skeleton.row_height(), 30);  // never thinner than 30 px
    // A zero hint keeps the skeleton from forcing a minimum size on whatever holds it.
    EXPECT_EQ(skeleton.minimumSizeHint(), QSize(0, 0));
}

TEST_F(Widgets, SkeletonPulsesOnlyWhileShown) {
    QTableWidget table(0, 4);
    FilasFantasma skeleton(&table);
    skeleton.resize(400, 200);
    EXPECT_FALSE(skeleton.pulsing());
    skeleton.show();
    EXPECT_TRUE(skeleton.pulsing());
    // pulsing() alone could be a mere flag; a brightness that climbs past 0.5 shows the animation
    // moving.
    ASSERT_TRUE(wait_until([&] { return skeleton.brightness() > 0.5; }));
    EXPECT_LE(skeleton.brightness(), 1.0);
    skeleton.hide();
    EXPECT_FALSE(skeleton.pulsing());
}

TEST_F(Widgets, PlanBannerToneDecidesLookAndButton) {
    int plans = 0;
    PlanBanner banner([&] { ++plans; });
    // With a height of 40, the point (4, 20) used below is halfway down, in the padding left of
    // the text.
    banner.resize(600, 40);
    EXPECT_FALSE(banner.isVisible());

    banner.show_alert("Your plan cannot serve here", "See plans");
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.tone(), "alert");
    EXPECT_TRUE(banner.button()->isVisible());
    EXPECT_EQ(banner.button()->text(), "See plans");
    EXPECT_EQ(painted(&banner, {4, 20}), QColor("#fef3dd"));
    // The click must reach the callback given to the constructor.
    banner.button()->click();
    EXPECT_EQ(plans, 1);

    // The same banner goes straight from alert to info, so the alert's button must be hidden
    // again, not just left unused.
    banner.show_info("The free plan has no relay");
    EXPECT_EQ(banner.tone(), "info");
    EXPECT_FALSE(banner.button()->isVisible());
    EXPECT_EQ(banner.text_label()->text(), "The free plan has no relay");
    EXPECT_EQ(painted(&banner, {4, 20}), QColor("#f3f5f7"));

    banner.hide_banner();
    EXPECT_FALSE(banner.isVisible());
}

TEST_F(Widgets, StatTileIconGivenToSetIsNotRemembered) {
    StatTile tile("Port", "-", {}, "router-fill");
    // The steps run in order on one tile. The first shows broadcast-pin for that call only; the
    // second gives no icon, so router-fill from the constructor returns. The kinds "" and "muted"
    // both give the primary tone.
    struct Step {
        const char* kind;
        const char* icon;
        const char* shown_icon;
        const char* tone;
    } steps[] = {
        {"ok", "broadcast-pin", "broadcast-pin", "ok"},
        {"", "", "router-fill", "primary"},
        {"warn", "", "router-fill", "warn"},
        {"bad", "ethernet", "ethernet", "bad"},
        {"muted", "", "router-fill", "primary"},
    };
    for (const auto& s : steps) {
        tile.set("UDP 51820", "Open on the router", s.kind, s.icon);
        EXPECT_EQ(tile.round_icon()->name(), s.shown_icon) << s.kind << "/" << s.icon;
        EXPECT_EQ(tile.round_icon()->tone(), s.tone) << s.kind << "/" << s.icon;
    }
    EXPECT_EQ(tile.value->text(), "UDP 51820");
    EXPECT_EQ(tile.detail->text(), "Open on the router");
    EXPECT_EQ(tile.detail->toolTip(), "Open on the router");
}

TEST_F(Widgets, LogoIsTheCloudOrTheWord) {
    // The assets folder has no logo yet, so the word is drawn. The returned widget has no parent,
    // so the caller must delete it.
    std::unique_ptr<QWidget> word(logo_widget(48));
    auto* label = qobject_cast<QLabel*>(word.get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Ovrin");
    EXPECT_EQ(label->objectName(), "brand");

    std::filesystem::copy_file(std::filesystem::path(OVRIN_SOURCE_DIR) / "assets/logo.svg", assets / "logo.svg");
    std::unique_ptr<QWidget> cloud(logo_widget(48));
    ASSERT_NE(qobject_cast<QSvgWidget*>(cloud.get()), nullptr);
    EXPECT_EQ(cloud->size(), QSize(92, 48));  // 48 × 530 / 274, rounded down

    // The file is looked at again on each call: a logo that exists but is not a valid picture
    // gives the word once more.
    assets.write("logo.svg", "not a picture");
    std::unique_ptr<QWidget> broken(logo_widget(30));
    EXPECT_NE(qobject_cast<QLabel*>(broken.get()), nullptr);
}

// The card's shadow is painted by a sibling under it: it must darken only the
// space around the card, never cover an earlier neighbour with the page colour,
// follow the card and take no clicks.
TEST_F(Widgets, ShadowDarkensAroundItsCardOnly) {
    QWidget page;
    page.resize(300, 320);
    auto* above = new QFrame(&page);
    above->setObjectName("card");
    above->setGeometry(20, 20, 200, 40);
    // The hero card spans y 70 to 170. The neighbour ends at y 60, so the probe at y 58 is 12 px
    // above the hero, and the one at y 176 is 6 px below it.
    auto* hero = new QFrame(&page);
    hero->setObjectName("hero");
    hero->setGeometry(20, 70, 200, 100);
    add_shadow(hero);
    page.show();

    const QColor background = painted(&page, QPoint(290, 5));
    const QColor card = painted(&page, QPoint(120, 30));
    EXPECT_EQ(painted(&page, QPoint(120, 58)), card) << "the neighbour's lower edge, inside the shadow's reach";
    QColor below = painted(&page, QPoint(120, 176));
    EXPECT_LT(below.lightness(), background.lightness()) << "shadow under the card";
    EXPECT_EQ(painted(&page, QPoint(120, 230)), background) << "beyond the shadow's reach";
    // childAt passes over widgets that are transparent for the mouse, so null means that only the
    // page itself is hit there.
    QWidget* hit = page.childAt(QPoint(120, 176));
    EXPECT_TRUE(hit == nullptr) << "the shadow takes no clicks";

    // The card now spans y 170 to 270, so y 176 has become its own face and the shadow is expected
    // at y 276.
    hero->setGeometry(20, 170, 200, 100);
    EXPECT_EQ(painted(&page, QPoint(120, 176)).lightness(), painted(&page, QPoint(120, 200)).lightness())
        << "the card's own face where the shadow was";
    EXPECT_LT(painted(&page, QPoint(120, 276)).lightness(), background.lightness()) << "shadow moved with the card";

    // The shadow is a sibling, so Qt does not hide it along with the card; it has to follow the
    // card's visibility itself.
    hero->hide();
    EXPECT_EQ(painted(&page, QPoint(120, 276)), background) << "no shadow of a hidden card";
}

TEST_F(Widgets, DottedBackgroundFallsBackToWhite) {
    EXPECT_EQ(dots_background_qss("QWidget#loginRoot"), "QWidget#loginRoot { background-color: #ffffff; }");
    // The content is no real picture: the file's presence alone adds the image. The white colour
    // stays in the rule and shows wherever the dots do not cover.
    assets.write("world-map-dots.png", "png");
    QString qss = dots_background_qss("QWidget#loginRoot");
    EXPECT_TRUE(qss.startsWith("QWidget#loginRoot { background-color: #ffffff; ")) << qss.toStdString();
    EXPECT_TRUE(qss.contains(QString::fromStdString((assets / "world-map-dots.png").generic_string())));
    EXPECT_TRUE(qss.contains("no-repeat"));
    EXPECT_TRUE(qss.contains("background-position: center"));
}

}  // namespace
}  // namespace ovrin::ui::widgets
