#include "ui/lang.h"

#include <QActionGroup>
#include <QMenu>

#include "shell/i18n.h"
#include "ui/icons.h"
#include "ui/styles.h"

namespace ovrin::ui::lang {

namespace i18n = shell::i18n;

LanguageButton::LanguageButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("ghost");
    setIcon(icons::icon("globe2", styles::MUTED, 14));
    setIconSize(QSize(14, 14));
    setCursor(Qt::PointingHandCursor);
    setMenu(new QMenu(this));
    rebuild_menu();
}

void LanguageButton::rebuild_menu() {
    QMenu* entries = menu();
    // The entries may be rebuilt from inside one of their own triggered
    // signals, so they are deleted later, not at once.
    for (QAction* old : entries->actions()) {
        entries->removeAction(old);
        old->deleteLater();
    }
    for (QObject* child : entries->children())
        if (auto* group = qobject_cast<QActionGroup*>(child)) group->deleteLater();
    // Exclusive, so picking the entry that is already checked leaves it checked.
    auto* group = new QActionGroup(entries);
    QString current = QString::fromStdString(i18n::current_language());
    for (const auto& language : i18n::LANGS) {
        QString code = QString::fromLatin1(language.code);
        QAction* entry = entries->addAction(QString::fromUtf8(language.name));
        entry->setCheckable(true);
        entry->setChecked(code == current);
        group->addAction(entry);
        connect(entry, &QAction::triggered, this, [this, code] { choose(code); });
    }
    setText(current.toUpper());
}

void LanguageButton::choose(const QString& code) {
    if (code.toStdString() == i18n::current_language()) return;
    i18n::set_language(code.toStdString());
    rebuild_menu();
    emit changed(code);
}

}  // namespace ovrin::ui::lang
