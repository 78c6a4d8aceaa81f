/*
 * Builds a fixed-size card with logo, title and e-mail once, in the constructor; nothing here
 * updates or closes it, so its creator decides when it goes.
 */
#include "ui/splash_window.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/hero_card.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

SplashWindow::SplashWindow(const QString& email, QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr_text("app.name"));
    setFixedSize(420, 280);
    QVBoxLayout* col = hero_layout(this, {36, 36, 36, 36}, {30, 28, 30, 28}, 8);
    QWidget* card = col->parentWidget();
    col->addWidget(widgets::logo_widget(44, card), 0, Qt::AlignHCenter);
    auto* title = new QLabel(tr_text("splash.title"), card);
    // The object name selects the look in the stylesheet: heroTitle is the 19px heading, heroSub
    // the 12px muted line.
    title->setObjectName("heroTitle");
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto* sub = new QLabel(email, card);
    sub->setObjectName("heroSub");
    sub->setTextFormat(Qt::PlainText);  // from session.json: shown as it is, never as markup
    sub->setAlignment(Qt::AlignCenter);
    col->addWidget(sub);
}

}  // namespace ovrin::ui
