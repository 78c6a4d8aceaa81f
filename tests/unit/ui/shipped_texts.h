// The texts the program ships, in one language and nothing saved, for tests
// that read what a window or a rule says. Undo with
// shell::i18n::reset_for_tests() in the test's TearDown.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/i18n.h"

namespace ovrin::ui::test {

inline void use_shipped_texts(std::string_view language = "en") {
    shell::i18n::reset_for_tests();
    shell::i18n::set_texts_dir(std::filesystem::path(OVRIN_SOURCE_DIR) / "assets/i18n");
    shell::i18n::set_language(language, false);
}

}  // namespace ovrin::ui::test
