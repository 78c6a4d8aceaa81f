/*
 * Frames a window as a dotted root holding one shadowed card and returns the card's own column, so
 * callers add their widgets inside the card instead of to the window.
 */
#include "ui/hero_card.h"

#include <QFrame>

#include "ui/widgets.h"

namespace ovrin::ui {

QVBoxLayout* hero_layout(QWidget* window, const QMargins& outer, const QMargins& inner, int spacing, bool centred) {
    window->setObjectName("loginRoot");
    // A plain QWidget paints a stylesheet background only when asked to.
    window->setAttribute(Qt::WA_StyledBackground, true);
    // The selector uses the object name set above, so both have to change together.
    window->setStyleSheet(widgets::dots_background_qss("QWidget#loginRoot"));

    auto* frame = new QVBoxLayout(window);
    frame->setContentsMargins(outer);
    auto* card = new QFrame(window);
    card->setObjectName("hero");
    widgets::add_shadow(card);
    if (centred) frame->addStretch(1);
    frame->addWidget(card);
    if (centred) frame->addStretch(1);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(inner);
    column->setSpacing(spacing);
    return column;
}

}  // namespace ovrin::ui
