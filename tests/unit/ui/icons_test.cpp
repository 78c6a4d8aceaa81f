/*
 * Draws icons from SVG files written into a private assets folder and reads single device pixels
 * back to check tint, size, density and reuse. The test screen has ratio 1, which still gives
 * density 2, so an icon of size 16 is a 32 by 32 pixmap and points handed to pixel() count in
 * those doubled pixels.
 */
#include <gtest/gtest.h>

#include "look_fixture.h"
#include "ui/icons.h"

namespace ovrin::ui::icons {
namespace {

using Icons = LookTest;

TEST(Density, RoundsTheScreenRatioUpWithTwoAtLeast) {
    struct Case {
        double ratio;
        int density;
    } cases[] = {{1.0, 2}, {1.25, 2}, {1.5, 2}, {2.0, 2}, {2.25, 3}, {3.0, 3}};
    for (const auto& c : cases) EXPECT_EQ(density_for(c.ratio), c.density) << "ratio " << c.ratio;
    // The offscreen screen has ratio 1.
    EXPECT_EQ(densidad(), 2);
}

TEST_F(Icons, TintReplacesEveryCurrentColor) {
    // Left half filled, right half stroked: both carry the tint.
    write_icon("halves", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)"
                         R"(<rect width="8" height="16" fill="currentColor"/>)"
                         R"(<rect x="11" y="2" width="2" height="12" fill="none" stroke="currentColor" stroke-width="2"/></svg>)");
    // The 16 units of the viewBox cover 32 pixels, two per unit. The left bar ends at pixel 16;
    // the stroke reaches one unit either side of its rectangle's edge, so it starts at unit 10,
    // pixel 20. Pixel 22 is inside it and 18 in the gap.
    QPixmap tinted = pixmap("halves", "#b91c1c", 16);
    ASSERT_EQ(tinted.size(), QSize(32, 32));
    EXPECT_EQ(tinted.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixel(tinted, {4, 16}), QColor("#b91c1c"));
    EXPECT_EQ(pixel(tinted, {22, 16}), QColor("#b91c1c"));
    EXPECT_EQ(pixel(tinted, {18, 16}).alpha(), 0);  // the gap between them stays clear
}

TEST_F(Icons, MissingIconIsAnEmptyCanvasOfTheRightSize) {
    for (int size : {14, 18, 22}) {
        QPixmap empty = pixmap("no-such-icon", "#16a34a", size);
        ASSERT_EQ(empty.size(), QSize(size * 2, size * 2));
        EXPECT_EQ(empty.devicePixelRatio(), 2.0);
        QImage image = empty.toImage();
        bool clear = true;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) clear = clear && image.pixelColor(x, y).alpha() == 0;
        EXPECT_TRUE(clear) << size;
    }
    // A label is measured in interface pixels, hence 20 and not 40.
    EXPECT_EQ(icon_label("no-such-icon", "#16a34a", 20)->size(), QSize(20, 20));
}

TEST_F(Icons, EachSvgIsReadOncePerName) {
    write_icon("dot");
    EXPECT_EQ(pixel(pixmap("dot", "#16a34a"), {18, 18}), QColor("#16a34a"));
    EXPECT_EQ(pixel(pixmap("late"), {18, 18}).alpha(), 0);

    // Changed or new files on disk are not read again in this process...
    write_icon("dot", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" fill="#0000ff"/></svg>)");
    write_icon("late");
    // The new tint on the old drawing shows that the SVG source is kept, not the coloured pixmap;
    // a name once missing stays missing too.
    EXPECT_EQ(pixel(pixmap("dot", "#b45309"), {18, 18}), QColor("#b45309"));
    EXPECT_EQ(pixel(pixmap("late"), {18, 18}).alpha(), 0);

    // ...unless the windows are pointed at another assets folder.
    assets::set_dir(assets.path() / "elsewhere");
    // Returning to the same path is enough, as the change in between drops what was kept.
    assets::set_dir(assets.path());
    EXPECT_EQ(pixel(pixmap("dot", "#b45309"), {18, 18}), QColor("#0000ff"));
    EXPECT_EQ(pixel(pixmap("late", "#b45309"), {18, 18}), QColor("#b45309"));
}

TEST_F(Icons, CanvasIsTransparentAndTaggedWithTheDensity) {
    QPixmap canvas = lienzo(10);
    EXPECT_EQ(canvas.size(), QSize(20, 20));
    EXPECT_EQ(canvas.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixel(canvas, {10, 10}).alpha(), 0);
}

}  // namespace
}  // namespace ovrin::ui::icons
