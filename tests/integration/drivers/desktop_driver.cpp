// The desktop program's window flow for integration tests: the real window
// controller, sign-in and main window, with the real server manager and agent
// controller, on the display in DISPLAY. A test drives it like a user and reads
// what the windows show.
//   desktop_driver CONFIG_INI ASSETS_DIR
// One command per line on standard input, one JSON line answered on standard
// output:
//   state                      which window shows; the main window's hero, buttons,
//                              switch, activity log and clients; the open dialogs
//   login EMAIL PASSWORD       types into the sign-in window and presses its button
//   click start|stop|reconnect|unlink|logout|autostart|quit   (quit: the tray menu's Quit)
//   answer DIALOG LABEL...     presses the button so labelled in the dialog of that name
//   quit
// The program log goes to standard error.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "shell/config.h"
#include "shell/i18n.h"
#include "ui/app_controller.h"
#include "ui/assets.h"
#include "ui/dashboard_clients.h"
#include "ui/desktop.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/verify_window.h"
#include "ui/widgets.h"

using namespace ovrin;
using ojson = nlohmann::ordered_json;

namespace {

std::string text(const QString& s) { return s.toStdString(); }

ojson button(const QAbstractButton* b) { return {{"enabled", b->isEnabled()}, {"text", text(b->text())}}; }

// Reads the widgets themselves, so the answer holds what the window shows; only busy, stopping and
// configuring come from the flows behind it.
ojson main_state(ui::MainWindow& w) {
    const ui::MainWindowUi& u = w.ui();
    ojson log = ojson::array();
    // Everything after the first "] " is kept, later brackets included: "[10:15] Peer [a] up"
    // gives "Peer [a] up". A line without "] " gives an empty text.
    for (const QString& line : u.log->toPlainText().split('\n', Qt::SkipEmptyParts))
        log.push_back(text(line.section("] ", 1)));  // without the time
    ojson clients = ojson::array();
    const auto* model = u.clients_table->model();
    for (int r = 0; r < model->rowCount(); ++r) {
        QString name = model->index(r, ui::ClientsModel::NAME).data().toString();
        if (name.isEmpty()) continue;  // the spare row
        clients.push_back({{"name", text(name)},
                           {"state", text(model->index(r, ui::ClientsModel::STATE).data().toString())},
                           {"ip", text(model->index(r, ui::ClientsModel::ADDRESS).data().toString())},
                           {"last", text(model->index(r, ui::ClientsModel::LAST_SEEN).data().toString())}});
    }
    // isVisible() is also false while a parent is hidden, so hero_sub comes back empty whenever
    // the main window is not showing, whatever its label holds.
    return {{"visible", w.isVisible()},
            {"hero_title", text(u.hero_title->text())},
            {"hero_sub", u.hero_sub->isVisible() ? text(u.hero_sub->text()) : ""},
            {"link_badge", {{"text", text(u.link_badge->text_label()->text())}, {"tone", text(u.link_badge->tone())}}},
            {"start", button(u.start)},
            {"stop", button(u.stop)},
            {"reconnect", button(u.reconnect)},
            {"unlink", button(u.unlink)},
            {"logout", button(u.logout)},
            {"spinning",
             {{"start", u.start_spinner->running()},
              {"stop", u.stop_spinner->running()},
              {"logout", u.logout_spinner->running()}}},
            {"autostart", {{"checked", u.autostart->isChecked()}, {"enabled", u.autostart->isEnabled()}}},
            {"busy", w.flows().busy()},
            {"stopping", w.flows().stopping()},
            {"configuring", w.flows().configuring()},
            {"tray", u.tray && u.tray->isVisible()},
            {"log", log},
            {"clients", clients}};
}

// Lists message boxes only; another kind of top-level window does not appear here. With none open
// the answer is an empty array.
ojson dialogs() {
    ojson out = ojson::array();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        ojson buttons = ojson::array();
        // Drops the shortcut marks, so "&Yes" is listed as "Yes", the form the answer command
        // compares with. text() returns a copy, and the button keeps its mark.
        for (QAbstractButton* b : box->buttons()) buttons.push_back(text(b->text().remove('&')));
        out.push_back({{"name", text(box->objectName())},
                       {"title", text(box->windowTitle())},
                       {"text", text(box->text())},
                       {"info", text(box->informativeText())},
                       {"buttons", buttons}});
    }
    return out;
}

struct Driver {
    ui::AppController& controller;

    // For commands that need the main window. The exception travels through run() and becomes an
    // error answer, so the program carries on.
    ui::MainWindow& main() {
        ui::MainWindow* w = controller.main_window();
        if (!w) throw std::runtime_error("no main window");
        return *w;
    }

    ojson state() {
        // The first match wins, in the order main, verify, login, splash. The first three must be
        // visible, while the splash counts as soon as it exists.
        std::string window = "none";
        if (controller.main_window() && controller.main_window()->isVisible())
            window = "main";
        else if (controller.verify() && controller.verify()->isVisible())
            window = "verify";
        else if (controller.login() && controller.login()->isVisible())
            window = "login";
        else if (controller.splash())
            window = "splash";
        ojson out = {{"window", window}, {"dialogs", dialogs()}};
        // Included whenever the main window exists, even if hidden, so "window" can be "login"
        // while "main" is present with "visible" false.
        if (controller.main_window()) out["main"] = main_state(*controller.main_window());
        return out;
    }

    // Carries out one command line. Failures are thrown and turned into an error answer by the
    // input handler in main().
    ojson run(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "state") return state();
        if (command == "login") {
            // Read as words split at white space, so neither can contain a space, and a missing
            // one stays empty.
            std::string email, password;
            in >> email >> password;
            ui::LoginWindow* w = controller.login();
            if (!w) throw std::runtime_error("no sign-in window");
            w->email_field()->setText(QString::fromStdString(email));
            w->password_field()->setText(QString::fromStdString(password));
            QTest::mouseClick(w->sign_in_button(), Qt::LeftButton);
            // Says that the click was delivered, not that the sign-in succeeded; the outcome has
            // to be read with later state commands.
            return {{"ok", true}};
        }
        if (command == "click") {
            std::string which;
            in >> which;
            // Fetched before the button's name is looked at, so any click without a main window
            // fails with "no main window".
            const ui::MainWindowUi& u = main().ui();
            if (which == "quit") {
                if (!u.tray_quit) throw std::runtime_error("no tray menu");
                // After this answer is out: the program ends with it.
                QTimer::singleShot(0, u.tray_quit, &QAction::trigger);
                return {{"ok", true}};
            }
            // The cast gives the differing button types one common base. An unlisted name ends as
            // nullptr and is reported as an error below.
            QAbstractButton* b = which == "start"       ? u.start
                                 : which == "stop"      ? u.stop
                                 : which == "reconnect" ? u.reconnect
                                 : which == "unlink"    ? u.unlink
                                 : which == "logout"    ? u.logout
                                 : which == "autostart" ? static_cast<QAbstractButton*>(u.autostart)
                                                        : nullptr;
            if (!b) throw std::runtime_error("no button " + which);
            // A disabled button is a normal answer rather than an error, which lets a test tell it
            // from a misspelt name.
            if (!b->isEnabled()) return {{"ok", false}, {"why", "disabled"}};
            QTest::mouseClick(b, Qt::LeftButton);
            return {{"ok", true}};
        }
        if (command == "answer") {
            std::string name, label;
            in >> name;
            // The label is the rest of the line after the leading spaces, so it may hold several
            // words: "answer ask Keep running" looks for "Keep running" in the dialog "ask".
            std::getline(in >> std::ws, label);
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                // The first visible box with that name decides: if it lacks the label, the command
                // fails without trying another of the same name.
                if (!box || !box->isVisible() || text(box->objectName()) != name) continue;
                for (QAbstractButton* b : box->buttons())
                    if (text(b->text().remove('&')) == label) {
                        // The click may close the dialog, so neither the box nor its buttons are
                        // touched after it.
                        QTest::mouseClick(b, Qt::LeftButton);
                        return {{"ok", true}};
                    }
                throw std::runtime_error("no button '" + label + "' in " + name);
            }
            throw std::runtime_error("no dialog " + name);
        }
        throw std::runtime_error("unknown command: " + command);
    }
};

}  // namespace

// Order matters here: texts, language, assets and look are set before the controller starts and
// builds windows from them.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: desktop_driver CONFIG_INI ASSETS_DIR\n";
        return 2;
    }
    QApplication app(argc, argv);
    // Otherwise closing the last visible window would end the event loop, for instance between two
    // windows of the flow or with only the tray icon left.
    QApplication::setQuitOnLastWindowClosed(false);
    std::filesystem::path assets = argv[2];
    shell::i18n::set_texts_dir(assets / "i18n");
    // Answers carry English texts, so labels given to the answer command must be the English ones.
    shell::i18n::set_language("en", false);
    ui::assets::set_dir(assets);
    ui::apply_look(assets);
    shell::Config config{std::filesystem::path(argv[1])};
    base::logger("main")->info("desktop_driver en {}", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "?");

    // Declared after the application and so destroyed before it, as widgets must not outlive
    // QApplication. The driver only borrows the controller.
    ui::AppController controller(config);
    controller.start();
    Driver driver{controller};

    // Watches standard input from within the event loop, so commands run on the window thread and
    // may touch widgets directly.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            // At end of input the descriptor stays readable and would keep firing until the loop
            // ends.
            input.setEnabled(false);
            QApplication::quit();
            return;
        }
        ojson answer;
        // An exception must not pass out of a slot into Qt's event loop, so it is answered here
        // and the next command can follow.
        try {
            answer = driver.run(line);
        } catch (const std::exception& e) {
            answer = {{"error", e.what()}};
        }
        // dump() without an indent keeps the answer on one line, and endl flushes it at once to a
        // reader waiting on a pipe.
        std::cout << answer.dump() << std::endl;
    });
    int status = QApplication::exec();
    // On false the program leaves without running destructors, since destroying a QThread that
    // still runs aborts the process. _Exit() also skips the usual flushing, so the logs are
    // written out first.
    if (!ui::finish_workers()) {
        base::flush_logs();
        std::_Exit(status);
    }
    return status;
}
