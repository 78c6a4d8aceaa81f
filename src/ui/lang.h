// The language menu in window headers: a quiet button showing the current
// language code, with one checkable entry per language. Choosing another
// language makes it current, saves it and emits changed(code); windows answer
// by putting their fixed texts in the new language.
#pragma once

#include <QPushButton>
#include <QString>

namespace ovrin::ui::lang {

class LanguageButton : public QPushButton {
    Q_OBJECT
public:
    explicit LanguageButton(QWidget* parent = nullptr);
    // Rebuilds the entries (checked: the current language) and the button text.
    void rebuild_menu();
    // What picking `code` in the menu does; the current language changes nothing.
    void choose(const QString& code);

signals:
    void changed(const QString& code);
};

}  // namespace ovrin::ui::lang
