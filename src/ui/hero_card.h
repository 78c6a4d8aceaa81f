// The look shared by the sign-in, verification and splash windows: a top
// level named "loginRoot" on the dotted background, holding one white "hero"
// card with the soft shadow.
#pragma once

#include <QMargins>
#include <QVBoxLayout>
#include <QWidget>

namespace ovrin::ui {

// Dresses `window` as a loginRoot with its one card inside `outer` margins
// (with equal stretch above and below when `centred`), and answers the card's
// column, laid out with `inner` margins and `spacing`.
QVBoxLayout* hero_layout(QWidget* window, const QMargins& outer, const QMargins& inner, int spacing,
                         bool centred = false);

}  // namespace ovrin::ui
