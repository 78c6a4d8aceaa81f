/*
 * Triggers entries of the language button's menu and checks the button text, the checked entry,
 * the signal and the saved preference against each other. The chosen language is state of the
 * whole process, so the fixture resets it before and after each test and starts in Spanish with an
 * empty data folder.
 */
#include <gtest/gtest.h>

#include <QActionGroup>
#include <QCoreApplication>
#include <QMenu>

#include "shell/i18n.h"
#include "lib/testutil.h"
#include "ui/lang.h"

namespace ovrin::ui::lang {
namespace {

namespace i18n = shell::i18n;

class Language : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::reset_for_tests();
        i18n::set_texts_dir(std::filesystem::path(OVRIN_SOURCE_DIR) / "assets/i18n");
        // The es_ES locale makes Spanish current, since the fresh folder holds no saved choice.
        i18n::init(data.path(), "es_ES");
    }
    void TearDown() override { i18n::reset_for_tests(); }

    // Marks the checked entry with a star, so one list comparison covers order, names and which
    // entry is current.
    static QStringList entries(LanguageButton& b) {
        QStringList names;
        for (QAction* a : b.menu()->actions()) names << a->text() + (a->isChecked() ? "*" : "");
        return names;
    }

    ovrin::testing::TempDir data;
};

TEST_F(Language, MenuListsTheLanguagesWithTheCurrentOneChecked) {
    LanguageButton button;
    EXPECT_EQ(button.objectName(), "ghost");
    EXPECT_EQ(button.text(), "ES");
    EXPECT_EQ(entries(button),
              QStringList({"Español*", "English", "Français", "Português", "Deutsch", "Galego"}));
}

TEST_F(Language, ChoosingAnotherLanguageSavesItAndSaysSo) {
    LanguageButton button;
    QStringList changes;
    QObject::connect(&button, &LanguageButton::changed, [&](const QString& code) { changes << code; });

    button.menu()->actions()[4]->trigger();  // Deutsch
    QCoreApplication::processEvents();       // the old entries go away
    EXPECT_EQ(changes, QStringList({"de"}));
    EXPECT_EQ(i18n::current_language(), "de");
    EXPECT_EQ(button.text(), "DE");
    EXPECT_EQ(entries(button),
              QStringList({"Español", "English", "Français", "Português", "Deutsch*", "Galego"}));
    EXPECT_NE(ovrin::testing::read_file(data / "prefs.json").find("\"de\""), std::string::npos);
}

TEST_F(Language, ChoosingTheCurrentLanguageDoesNothing) {
    LanguageButton button;
    int changes = 0;
    QObject::connect(&button, &LanguageButton::changed, [&] { ++changes; });
    button.menu()->actions()[0]->trigger();  // Español, already current
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(entries(button).first(), "Español*");  // and its entry stays checked
    // The file stands for a change made in the menu: neither init() nor picking the current entry
    // creates it.
    EXPECT_FALSE(std::filesystem::exists(data / "prefs.json"));
}

}  // namespace
}  // namespace ovrin::ui::lang
