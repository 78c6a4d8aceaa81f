// screenshots [--out DIR] [--assets DIR] [SCREEN...]
//
// Builds each screen of the desktop program in Spanish and in English and saves
// it as DIR/<screen>-<language>.png (default DIR: ./screenshots), with the
// program's own fonts and stylesheet. Without SCREEN names it shoots them all.
// Exits 1 when a screen could not be shot or the program's fonts did not load.
#include <QApplication>
#include <QFontDatabase>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "shell/i18n.h"
#include "screens.h"
#include "ui/assets.h"
#include "ui/desktop.h"
#include "ui/workers.h"

namespace {

using namespace ovrin;
using screenshots::Screen;

struct Entry {
    const char* name;
    Screen screen;
};
// One line per screen: add yours here.
const Entry SCREENS[] = {
    {"widgets-dashboard", screenshots::widgets_dashboard},
    {"widgets-states", screenshots::widgets_states},
    {"widgets-language-menu", screenshots::widgets_language_menu},
    {"splash", screenshots::splash},
    {"login", screenshots::login_states},
    {"verify", screenshots::verify_states},
    {"dashboard", screenshots::dashboard_states},
    {"questions", screenshots::provisioning_questions},
    {"qr", screenshots::qr_dialogs},
};
const char* const LANGUAGES[] = {"es", "en"};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString out = "screenshots";
    std::filesystem::path assets = std::filesystem::path(OVRIN_SOURCE_DIR) / "assets";
    std::vector<std::string> wanted;
    QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size())
            out = args[++i];
        else if (args[i] == "--assets" && i + 1 < args.size())
            assets = args[++i].toStdString();
        else
            wanted.push_back(args[i].toStdString());
    }

    ui::assets::set_dir(assets);
    shell::i18n::set_texts_dir(assets / "i18n");
    QStringList families = ui::apply_look(assets);
    int failures = 0;
    for (const char* family : {"Poppins", "Open Sans"}) {
        if (!families.contains(family)) {
            std::cerr << "screenshots: the font " << family << " was not loaded from " << (assets / "fonts")
                      << " (run scripts/setup.sh)\n";
            ++failures;
        }
    }

    for (const char* language : LANGUAGES) {
        shell::i18n::set_language(language, false);
        screenshots::Camera camera(out, language);
        for (const auto& entry : SCREENS) {
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), entry.name) == wanted.end()) continue;
            entry.screen(camera);
        }
        failures += camera.failures();
    }
    // Sign-ins still on their way (the held one) end before the program does.
    ui::workers::wait_all(20000);
    return failures == 0 ? 0 : 1;
}
