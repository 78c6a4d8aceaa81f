#include "ui/dialogs.h"

#include <QAbstractButton>
#include <QPushButton>
#include <utility>

#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/text.h"

namespace ovrin::ui {

QMessageBox* open_dialog(QWidget* parent, QMessageBox::Icon icon, const char* name, const QString& title,
                         const QString& text, QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setObjectName(name);
    // The app's own pictures instead of the platform's stock ones.
    auto [picture, colour] = icon == QMessageBox::Warning       ? std::pair{"exclamation-triangle-fill", styles::AMBER}
                             : icon == QMessageBox::Information ? std::pair{"info-circle-fill", styles::PRIMARY}
                                                                : std::pair{"question-circle-fill", styles::PRIMARY};
    box->setIconPixmap(icons::pixmap(picture, colour, DIALOG_ICON));
    // Our own words on the standard buttons, in the app's language, and no
    // stock pictures on them.
    for (auto [which, key] : {std::pair{QMessageBox::Yes, "common.yes"}, std::pair{QMessageBox::No, "common.no"},
                              std::pair{QMessageBox::Ok, "common.ok"}})
        if (QAbstractButton* b = box->button(which)) {
            b->setText(tr_text(key));
            b->setIcon(QIcon());
        }
    // Declining is the quieter choice.
    if (QAbstractButton* no = box->button(QMessageBox::No)) no->setObjectName("secondary");
    // Names and messages from the backend are shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    return box;
}

QPushButton* secondary_button(QMessageBox* box, const QString& text) {
    auto* button = new QPushButton(text);
    button->setObjectName("secondary");
    box->addButton(button, QMessageBox::RejectRole);
    return button;
}

}  // namespace ovrin::ui
