// Interface texts as Qt strings for the windows: t() of the shell's texts in
// the current language, with named variables.
#pragma once

#include <QString>
#include <string_view>

#include "shell/i18n.h"

namespace ovrin::ui {

inline QString tr_text(std::string_view key, const shell::i18n::Vars& vars = {}) {
    return QString::fromStdString(shell::i18n::t(key, vars));
}

}  // namespace ovrin::ui
