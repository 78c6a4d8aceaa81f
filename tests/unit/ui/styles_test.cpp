/*
 * Checks that the stylesheet, fonts and logo give the windows their intended look. One helper
 * pulls object names out of the stylesheet text, and two tests compare that set with a fixed
 * vocabulary and with the names the shared widgets really carry, so a name changed on one side
 * only shows up as missing. Another test makes Qt parse the text and gathers its complaints, which
 * otherwise go only to the message log. The font and logo tests read the asset files below
 * OVRIN_SOURCE_DIR.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QRegularExpression>
#include <QSet>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "look_fixture.h"
#include "ui/desktop.h"
#include "ui/icons.h"
#include "ui/lang.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace ovrin::ui::styles {
namespace {

// Every object name the stylesheet gives a look.
QSet<QString> styled_names() {
    QSet<QString> names;
    // The pattern takes anything after a # that starts with a letter, so a colour such as #fdecec
    // yields a "name" as well, while #0ea2bd does not. Use the set to look names up, not to count
    // or list them.
    static const QRegularExpression id("#([A-Za-z][A-Za-z0-9]*)\\b");
    for (auto it = id.globalMatch(STYLESHEET); it.hasNext();) names << it.next().captured(1);
    return names;
}

TEST(Stylesheet, StylesEveryNameTheWindowsUse) {
    // This list is kept by hand: a name newly used by a window is checked only once it is added
    // here.
    const char* vocabulary[] = {
        "brand",      "heroTitle",  "heroSub",    "title",       "cardTitle",      "subtitle",   "fieldLabel",
        "kpi",        "kpiLabel",   "kpiDetail",  "switchLabel", "error",          "link",       "statusOk",
        "statusWarn", "statusBad",  "value",      "pill",        "badgeOk",        "badgeWarn",  "badgeBad",
        "badgeMuted", "planBanner", "planBannerText", "planBannerBtn", "secondary", "secondarySmall", "danger",
        "ghost",      "card",       "hero",       "tile",        "loginRoot",      "linkish",    "keyWarning",
        "keyWarningText",
    };
    QSet<QString> styled = styled_names();
    for (const char* name : vocabulary) EXPECT_TRUE(styled.contains(name)) << name;
}

TEST(Stylesheet, StylesEveryNameTheSharedWidgetsSet) {
    QWidget root;
    auto* box = new QVBoxLayout(&root);
    QTableWidget table(0, 4);
    std::vector<QWidget*> parts = {
        widgets::logo_widget(),           new widgets::Brand(),
        new widgets::IconPill("wifi", "wlan0", "warn"),
        new widgets::Switch(),            new widgets::FilasFantasma(&table),
        new widgets::PlanBanner([] {}),   new widgets::CountBadge(3),
        new widgets::StatTile("Port"),    new icons::RoundIcon("globe2"),
        new lang::LanguageButton(),
    };
    // The kind decides a badge's object name, so each look needs a badge of its own.
    for (const char* kind : {"ok", "warn", "bad", "muted", "pill"}) parts.push_back(new widgets::Badge("x", kind));
    // The layout sits on root, so adding a part makes root its parent: findChildren then reaches
    // it and root deletes it.
    for (QWidget* part : parts) box->addWidget(part);

    QSet<QString> styled = styled_names();
    int named = 0;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        QString name = w->objectName();
        // Names starting with qt_ belong to Qt's own inner widgets, which the stylesheet need not
        // know.
        if (name.isEmpty() || name.startsWith("qt_")) continue;
        ++named;
        EXPECT_TRUE(styled.contains(name)) << name.toStdString() << " (" << w->metaObject()->className() << ")";
    }
    // Without this the test would pass even if no widget had a name to check.
    EXPECT_GT(named, 0);
}

TEST(Stylesheet, QtParsesIt) {
    QStringList complaints;
    // Qt takes a plain function pointer as handler, so the lambda cannot capture; the static
    // pointer is its way to the list.
    static QStringList* sink = nullptr;
    sink = &complaints;
    QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        if (m.contains("style", Qt::CaseInsensitive)) sink->append(m);
    });
    // Emptying the sheet first makes Qt start afresh with the text while the handler is installed.
    qApp->setStyleSheet({});
    qApp->setStyleSheet(STYLESHEET);
    // Parsing happens when a widget is first polished.
    QWidget w;
    w.ensurePolished();
    // The handler must go before the test ends, since it writes through a pointer to a local list.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(complaints.isEmpty()) << complaints.join("\n").toStdString();
}

TEST(Fonts, TheProgramsFontFilesLoadWithTheirWeights) {
    std::filesystem::path fonts = std::filesystem::path(OVRIN_SOURCE_DIR) / "assets/fonts";
    ASSERT_TRUE(std::filesystem::is_directory(fonts)) << fonts << " is missing: run scripts/setup.sh";
    QStringList families = load_fonts(fonts);
    EXPECT_TRUE(families.contains("Poppins")) << families.join(", ").toStdString();
    EXPECT_TRUE(families.contains("Open Sans")) << families.join(", ").toStdString();
    // Also where the system has its own Open Sans (this machine's fonts-open-sans).
    EXPECT_EQ(QApplication::font().family(), "Open Sans");
    // Titles and buttons are semi-bold Poppins: that weight must be a face of
    // the family, not a thickened regular one.
    for (const char* family : {"Poppins", "Open Sans"}) {
        bool semibold = false;
        // One face whose weight is exactly DemiBold (600) is enough, whatever its style is called.
        for (const QString& style : QFontDatabase::styles(family))
            semibold = semibold || QFontDatabase::weight(family, style) == QFont::DemiBold;
        EXPECT_TRUE(semibold) << family;
    }
}

TEST(Assets, WindowAndTrayIconLoadsInTheSmallSizesToo) {
    QIcon logo(QString::fromStdString((std::filesystem::path(OVRIN_SOURCE_DIR) / "assets/logo.ico").string()));
    QList<QSize> sizes = logo.availableSizes();
    // These are the sizes stored in the icon itself; a picture scaled from another size would not
    // be listed.
    for (QSize size : {QSize(16, 16), QSize(32, 32), QSize(256, 256)}) EXPECT_TRUE(sizes.contains(size)) << size.width();
    // The cloud is drawn, not an empty square.
    QImage small = logo.pixmap(QSize(32, 32)).toImage();
    EXPECT_GT(small.pixelColor(16, 16).alpha(), 200);
    EXPECT_EQ(small.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace ovrin::ui::styles
