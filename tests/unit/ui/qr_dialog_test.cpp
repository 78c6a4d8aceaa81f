/*
 * Shows the QR dialog for a configuration, paints it to image files and decodes those, so the code
 * is checked as a camera would meet it. Other tests read the labels: the warning, the title and
 * the message that takes the code's place when the text does not fit. Texts and icons come from
 * the source tree.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "shell/i18n.h"
#include "lib/qr_check.h"
#include "look_fixture.h"
#include "shipped_texts.h"
#include "ui/qr_dialog.h"

namespace ovrin::ui {
namespace {

namespace i18n = shell::i18n;
using testing::LONG_CONF;
using testing::SHORT_CONF;

class QrDialogTest : public LookTest {
protected:
    // Replaces the base SetUp() without calling it, so icons are not looked up in the empty
    // private folder.
    void SetUp() override {
        // The program's own icons, so the dialog looks as users see it.
        assets::set_dir(std::filesystem::path(OVRIN_SOURCE_DIR) / "assets");
        test::use_shipped_texts();
    }
    void TearDown() override {
        i18n::reset_for_tests();
        LookTest::TearDown();
    }

    // What a camera pointed at the dialog reads, painted at `ratio` device
    // pixels per interface pixel (1.25: a laptop scaled to 125 %).
    std::optional<std::string> scanned(QrDialog& dialog, qreal ratio) {
        // A dialog of 400 by 300 at 1.25 gets an image of 500 by 375. The ratio set on the image
        // then makes render() paint at that scale and fill it.
        QImage image((QSizeF(dialog.size()) * ratio).toSize(), QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        // A new QImage holds whatever was in memory, so it needs a background first.
        image.fill(Qt::white);
        dialog.render(&image);
        std::filesystem::path file = shots.path() / "dialog.png";
        // An empty result never equals the configuration, so a failed save fails the caller's
        // check as well.
        if (!image.save(QString::fromStdString(file.string()))) return std::nullopt;
        return testing::decode_qr(file);
    }

    ovrin::testing::TempDir shots;
};

TEST_F(QrDialogTest, TheDialogScansBackToTheExactConfiguration) {
    for (const char* conf : {SHORT_CONF, LONG_CONF}) {
        QrDialog dialog("phone", conf);
        dialog.show();
        ASSERT_TRUE(wait_until([&] { return dialog.isVisible(); }));
        ASSERT_NE(dialog.view(), nullptr);
        for (qreal ratio : {1.0, 1.25, 2.0}) EXPECT_EQ(scanned(dialog, ratio), conf) << "at " << ratio;
        // A grab is what a screenshot of the screen holds.
        std::filesystem::path grab = shots.path() / "grab.png";
        ASSERT_TRUE(dialog.grab().save(QString::fromStdString(grab.string())));
        EXPECT_EQ(testing::decode_qr(grab), conf);
    }
}

TEST_F(QrDialogTest, WarnsAboutThePrivateKeyAndNeverShowsItAsText) {
    // The tags are there on purpose: a label that guessed its format would show bold text and
    // swallow them.
    QrDialog dialog("<b>phone</b>", SHORT_CONF);
    dialog.show();
    ASSERT_TRUE(wait_until([&] { return dialog.isVisible(); }));
    EXPECT_TRUE(dialog.warning_label()->isVisible());
    EXPECT_EQ(dialog.warning_label()->text().toStdString(), i18n::t("qr.warning"));
    EXPECT_NE(dialog.warning_label()->text().indexOf("private key"), -1);
    EXPECT_EQ(dialog.windowTitle(), "<b>phone</b>: QR code");

    bool titled = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        EXPECT_EQ(label->text().indexOf("PrivateKey"), -1) << label->text().toStdString();
        if (label->text() == "QR code of <b>phone</b>") {
            titled = true;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << "the name comes from the server's files";
        }
    }
    EXPECT_TRUE(titled);

    dialog.close_button()->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(QrDialogTest, AConfigurationTooLongForACodeIsSaidSo) {
    // The largest QR code holds 2953 bytes, so the 3000 letters alone are too many. They follow a
    // # and so stay a comment in the configuration.
    QrDialog dialog("phone", std::string(SHORT_CONF) + "# " + std::string(3000, 'x') + "\n");
    dialog.show();
    ASSERT_TRUE(wait_until([&] { return dialog.isVisible(); }));
    EXPECT_EQ(dialog.view(), nullptr);
    bool said = false;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        said = said || (label->isVisible() && label->text().toStdString() == i18n::t("qr.too_long"));
    EXPECT_TRUE(said);
    EXPECT_TRUE(dialog.warning_label()->isVisible());
}

}  // namespace
}  // namespace ovrin::ui
