// The main window's server workflows: preparing and starting the server at
// opening, provisioning and the register or move questions, start, stop and
// reconnect, being replaced by another machine, leaving the machine (unlink,
// sign-out, uninstall), the start-at-boot switch and the session refresh.
//
// The sequences themselves are in server_steps; here they are put on workers,
// their lines go into the activity log, the buttons and spinners follow them,
// and failures that stop an operation become a warning dialog. Each operation
// ignores a new request while its own worker runs. Dialogs are window-modal
// and open without blocking, so the window keeps painting meanwhile, one at a
// time (show_dialog queues the rest); each has an object name (tests and
// screenshots find them by it).
//
// A run without administrator rights only looks: it starts nothing on this
// machine and sends the backend no provisioning, register, move, unlink or
// leave request; its sign-out only signs out.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

#include "auth/client.h"
#include "base/log.h"
#include "integration/agent.h"
#include "platform_utils.h"
#include "ui/main_window.h"
#include "ui/dialogs.h"
#include "ui/icons.h"
#include "ui/main_workers.h"
#include "ui/server_steps.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"
#include "wireguard/base.h"

namespace ovrin::ui {

using main_workers::lines_of;
using main_workers::ProvisioningWorker;
using main_workers::Task;

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

// A sequence's activity lines as a task answers them.
std::function<ojson()> lines_of_call(std::function<steps::Lines()> fn) {
    return [fn = std::move(fn)] { return main_workers::to_json(fn()); };
}

// Asks before an action that cannot be undone: the button says what it does,
// and Cancel, the safe answer, is the default (Enter) and the escape.
QMessageBox* confirm_dialog(QWidget* parent, const char* name, const QString& title, const QString& text,
                            const QString& action, QPushButton** accept) {
    QMessageBox* box = open_dialog(parent, QMessageBox::Warning, name, title, text, QMessageBox::NoButton);
    *accept = box->addButton(action, QMessageBox::AcceptRole);
    QPushButton* cancel = secondary_button(box, tr_text("common.cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

}  // namespace

// ---- The log ----

void MainWindow::log_lines(const QStringList& lines) {
    for (const QString& line : lines) log_line(line);
}

QMessageBox* MainWindow::logout_question() const { return question_; }

// Runs `fn` on a task kept in `slot`; the slot is free again before `done`
// (with what it answered) or `failed` (with the error's message) runs.
void MainWindow::run_task(QPointer<Task>& slot, std::function<ojson()> fn, std::function<void(const ojson&)> done,
                          std::function<void(const QString&)> failed) {
    slot = new Task(std::move(fn));
    QPointer<Task>* held = &slot;
    connect(slot, &Task::done, this, [held, done](const ojson& result) {
        *held = nullptr;
        done(result);
    });
    connect(slot, &Task::failed, this, [held, failed](const QString& message) {
        *held = nullptr;
        failed(message);
    });
    workers::start(slot.data());
}

void MainWindow::operation_failed(const char* name, const char* title_key, const QString& message) {
    set_busy(false);
    log_line(tr_text("main.log_error", {{"text", message.toStdString()}}));
    warn(name, title_key, message);
    refresh_status();
}

void MainWindow::warn(const char* name, const char* title_key, const QString& message) {
    show_dialog(open_dialog(this, QMessageBox::Warning, name, tr_text(title_key), message, QMessageBox::Ok));
}

void MainWindow::warn_no_rights() {
    show_dialog(open_dialog(this, QMessageBox::Warning, "noadminWarning", tr_text("main.noadmin_title"),
                            tr_text("main.noadmin_text", {{"hint", shell::platform_utils::elevation_hint()}}),
                            QMessageBox::Ok));
}

void MainWindow::show_dialog(QMessageBox* box) {
    if (dialog_) {
        waiting_dialogs_.append(box);
        return;
    }
    dialog_ = box;
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (dialog_ != box) return;
        dialog_ = nullptr;
        while (!waiting_dialogs_.isEmpty()) {
            QPointer<QMessageBox> next = waiting_dialogs_.takeFirst();
            // Queued connections: the next one opens once this one is gone.
            if (next) {
                QTimer::singleShot(0, this, [this, next] {
                    if (next) show_dialog(next);
                });
                return;
            }
        }
    });
    box->open();
}

// ---- Wiring ----

void MainWindow::connect_flows() {
    const MainWindowUi& w = ui();
    connect(w.start, &QPushButton::clicked, this, &MainWindow::start_server);
    connect(w.stop, &QPushButton::clicked, this, &MainWindow::stop_server);
    connect(w.reconnect, &QPushButton::clicked, this, &MainWindow::run_provisioning);
    connect(w.unlink, &QPushButton::clicked, this, &MainWindow::ask_unlink);
    connect(w.logout, &QPushButton::clicked, this, &MainWindow::ask_logout);
    connect(w.autostart, &QAbstractButton::toggled, this, &MainWindow::autostart_toggled);
    if (w.tray_uninstall) connect(w.tray_uninstall, &QAction::triggered, this, &MainWindow::ask_uninstall);
}

// ---- Busy look ----

void MainWindow::set_busy(bool busy, bool stopping) {
    const MainWindowUi& w = ui();
    w.start_spinner->stop();
    w.stop_spinner->stop();
    if (busy) {
        (stopping ? w.stop_spinner : w.start_spinner)->start();
        w.hero_title->setText(tr_text(stopping ? "main.state_stopping" : "main.state_connecting"));
        QString sub = stopping ? QString() : tr_text("main.state_connecting_sub");
        w.hero_sub->setText(sub);
        w.hero_sub->setVisible(!sub.isEmpty());
        w.start->setEnabled(false);
        w.stop->setEnabled(false);
    }
    busy_ = busy;
    stopping_ = busy && stopping;
}

void MainWindow::paint_flows() {
    if (last_reading_) note_backend(last_reading_->status);
}

void MainWindow::note_backend(const integration::AgentStatus& status) {
    // An agent that does not run is not serving: nothing was lost.
    if (!status.running) {
        backend_seen_ = backend_lost_ = false;
        return;
    }
    if (linked(status)) {
        if (backend_lost_) log_line(tr_text("main.log_backend_back"));
        backend_seen_ = true;
        backend_lost_ = false;
    } else if (backend_seen_ && !backend_lost_) {
        backend_lost_ = true;
        log_line(tr_text("main.log_backend_lost"));
    }
}

void MainWindow::set_not_server(bool on) {
    if (not_server_ == on) return;
    not_server_ = on;
    // Reconnect asks the backend again, which brings the question back.
    ui().reconnect->setText(tr_text(on ? "main.become_server" : "main.reconnect"));
    shown_look_.reset();
    repaint_last();
    if (!on) refresh_status();
}

void MainWindow::stand_down() {
    set_not_server(true);
    if (stop_task_) return;
    auto wg = wg_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        refresh_status();
    };
    run_task(
        stop_task_, lines_of_call([wg] { return steps::stand_down(*wg); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_error", {{"text", message.toStdString()}})}); });
}

// A finished start ends the busy look, unless a stop (or a leave) took over
// meanwhile.
void MainWindow::end_busy_unless_stopping() {
    if (!(busy_ && stopping_)) set_busy(false);
}

// ---- Opening: prepare and start ----

void MainWindow::prepare_server() {
    // Without rights nothing on this machine is touched, and the backend is
    // never asked to make it the account's server.
    if (!rights_) {
        log_line(tr_text("main.noadmin_title") + ": " +
                 tr_text("main.noadmin_text", {{"hint", shell::platform_utils::elevation_hint()}}).simplified());
        return;
    }
    steps::Prepared prepared = steps::prepare_server(*wg_);
    log_lines(main_workers::to_qt(prepared.lines));
    if (prepared.start) start_server();
}

void MainWindow::start_server() {
    if (start_task_ || !rights_) return;
    set_busy(true, false);
    auto wg = wg_;
    run_task(
        start_task_, lines_of_call([wg] { return steps::start_server(*wg); }),
        [this](const ojson& result) {
            log_lines(lines_of(result));
            // The tunnel is up: the server runs. The network check (router,
            // public address, relay) can take half a minute and only adds
            // its lines, so the window does not wait for it.
            end_busy_unless_stopping();
            network_check();
            refresh_status();
        },
        [this](const QString& message) { operation_failed("startFailed", "main.cannot_start_title", message); });
}

void MainWindow::network_check() {
    if (network_task_) return;
    log_line(tr_text("main.log_checking_network"));
    auto agent = agent_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        refresh_status();
    };
    run_task(
        network_task_, lines_of_call([agent] { return agent->recheck_network(); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_warning", {{"text", message.toStdString()}})}); });
    // Its lines are for the window: quitting does not wait for the router's or
    // the public-address lookups' time limits.
    if (network_task_) network_task_->not_needed_at_exit();
}

// ---- Stop ----

void MainWindow::stop_server() {
    if (stop_task_ || !rights_) return;
    set_busy(true, true);
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    run_task(
        stop_task_, lines_of_call([wg, agent, client] { return steps::stop_server(*wg, *agent, *client); }),
        [this](const ojson& result) {
            log_lines(lines_of(result));
            set_busy(false);
            refresh_status();
        },
        [this](const QString& message) { operation_failed("stopFailed", "main.cannot_stop_title", message); });
}

// ---- Provisioning ----

void MainWindow::set_provisioning_buttons(bool active) {
    const MainWindowUi& w = ui();
    for (QPushButton* button : {w.reconnect, w.unlink, w.logout}) {
        button->setEnabled(active);
        button->setCursor(active ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
        // The unlink button keeps its own explanation when it can be used.
        QString tip = button == w.unlink ? tr_text("main.unlink_tip") : QString();
        button->setToolTip(active ? tip : tr_text("main.busy_configuring"));
    }
    configuring_ = !active;
    update_clients_page();
}

void MainWindow::run_provisioning() { start_provisioning(steps::Mode::provision, false); }

void MainWindow::start_provisioning(steps::Mode mode, bool replace) {
    if (provisioning_ || !rights_) return;
    log_line(tr_text(mode == steps::Mode::provision ? "main.log_requesting" : "main.log_registering"));
    set_provisioning_buttons(false);
    ojson device = agent_->device_info(wg_->get_server_public_key());
    provisioning_ = new ProvisioningWorker(client_, agent_, static_cast<int>(config_.listen_port()), mode,
                                           std::move(device), replace);
    connect(provisioning_, &ProvisioningWorker::finished_ok, this, [this](const QStringList& lines) {
        provisioning_ = nullptr;
        log_lines(lines);
        set_provisioning_buttons(true);
        bool stood_down = not_server_;
        set_not_server(false);
        refresh_status();
        if (wg_->is_running())
            network_check();
        else if (stood_down && wg_->is_installed() && wg_->server_config_exists())
            // Stopped when the user first declined: this machine serves now.
            start_server();
    });
    connect(provisioning_, &ProvisioningWorker::failed, this, [this](const QString& message) {
        provisioning_ = nullptr;
        log_line(tr_text("main.log_error", {{"text", message.toStdString()}}));
        set_provisioning_buttons(true);
        warn("connectFailed", "main.cannot_connect_title", message);
        refresh_status();
    });
    connect(provisioning_, &ProvisioningWorker::needs_decision, this, [this](const ojson& record) {
        provisioning_ = nullptr;
        decide(record);
    });
    workers::start(provisioning_.data());
}

void MainWindow::decide(const ojson& record) {
    set_provisioning_buttons(true);
    steps::Decision d = steps::decision(record);
    log_line(QString::fromStdString(d.log));
    QString cancelled = QString::fromStdString(d.cancelled);
    QMessageBox* box;
    if (!d.move) {
        box = open_dialog(this, QMessageBox::Question, "registerQuestion", QString::fromStdString(d.title),
                          QString::fromStdString(d.text), QMessageBox::Yes | QMessageBox::No);
        connect(box, &QMessageBox::finished, this, [this, cancelled](int answer) {
            if (answer == QMessageBox::Yes) {
                start_provisioning(steps::Mode::register_here, false);
            } else {
                log_line(cancelled);
                stand_down();
            }
        });
    } else {
        box = open_dialog(this, QMessageBox::Warning, "moveQuestion", QString::fromStdString(d.title),
                          QString::fromStdString(d.text), QMessageBox::NoButton);
        box->setInformativeText(QString::fromStdString(d.info));
        QPushButton* move = box->addButton(QString::fromStdString(d.accept), QMessageBox::AcceptRole);
        QPushButton* cancel = secondary_button(box, QString::fromStdString(d.cancel));
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, move, cancelled](int) {
            if (box->clickedButton() == move) {
                start_provisioning(steps::Mode::register_here, true);
            } else {
                log_line(cancelled);
                stand_down();
            }
        });
    }
    show_dialog(box);
}

// ---- Replaced by another machine ----

void MainWindow::on_replaced(const QString& device_id) {
    if (!rights_) return;
    log_lines(main_workers::to_qt(steps::replaced(*wg_, device_id.toStdString())));
    refresh_status();
}

// ---- Unlink ----

void MainWindow::ask_unlink() {
    if (unlink_task_ || !rights_) return;
    QPushButton* yes = nullptr;
    QMessageBox* box = confirm_dialog(this, "unlinkQuestion", tr_text("main.unlink_title"), tr_text("main.unlink_text"),
                                      tr_text("main.unlink"), &yes);
    connect(box, &QMessageBox::finished, this, [this, box, yes](int) {
        if (box->clickedButton() == yes) unlink();
    });
    show_dialog(box);
}

// Leaving waits on the backend and on the router, so it runs on a task with
// the stopping look (it stops the server first); the window stays signed in.
void MainWindow::unlink() {
    if (unlink_task_ || !rights_) return;
    set_busy(true, true);
    const MainWindowUi& w = ui();
    for (QPushButton* button : {w.reconnect, w.unlink, w.logout}) button->setEnabled(false);
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        set_busy(false);
        set_provisioning_buttons(true);
        set_autostart_from_system();
        refresh_status();
    };
    run_task(
        unlink_task_, lines_of_call([wg, agent, client] { return steps::leave_machine(*wg, *agent, *client); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_error", {{"text", message.toStdString()}})}); });
}

// ---- Sign-out and uninstall ----

void MainWindow::ask_logout() {
    if (question_ || logout_task_) return;
    // A run without rights never leaves the machine: it only signs out.
    leaving_ = rights_ && agent_->serves_here();
    QPushButton* yes = nullptr;
    question_ = confirm_dialog(this, "logoutQuestion", tr_text("main.logout_title"),
                               tr_text(leaving_ ? "main.logout_text" : "main.logout_text_not_linked"),
                               tr_text("main.logout"), &yes);
    // Only leaving the machine is worth the warning sign.
    if (!leaving_) question_->setIconPixmap(icons::pixmap("question-circle-fill", styles::PRIMARY, DIALOG_ICON));
    QMessageBox* box = question_;
    connect(question_, &QMessageBox::finished, this, [this, box, yes](int) {
        // Answered: a new press asks again, even before the box is deleted.
        question_ = nullptr;
        if (box->clickedButton() == yes) logout();
    });
    show_dialog(question_);
}

// Stopping, releasing the router and telling Ovrin take seconds: the hero
// says what is happening (every action off) until the window goes.
void MainWindow::begin_leaving() {
    quitting_ = true;
    signing_out_ = true;
    status_timer_->stop();
    session_timer_->stop();
    const MainWindowUi& w = ui();
    w.logout_spinner->start();
    if (last_reading_) {
        repaint_last();
    } else {
        // No reading yet: what leaving shows does not depend on one.
        paint_hero(dashboard_look({}, config_.listen_port(), {}, flow_facts()).hero, true);
        for (QPushButton* button : {w.reconnect, w.unlink}) button->setEnabled(false);
    }
    for (QPushButton* button : {w.start, w.stop, w.logout}) button->setEnabled(false);
}

void MainWindow::logout() {
    if (logout_task_) return;
    begin_leaving();
    bool leaving = leaving_;
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    shell::Config config = config_;
    auto finish = [this](const QStringList& lines) {
        ui().logout_spinner->stop();
        log_lines(lines);
        if (ui().tray) ui().tray->hide();
        emit logged_out();
        // For real this time; stopping the agent again does no harm.
        close();
    };
    run_task(
        logout_task_, lines_of_call([=] { return steps::sign_out(leaving, *wg, *agent, *client, config); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) {
            log()->warn("cierre de sesión incompleto: {}", message.toStdString());
            finish({});
        });
}

void MainWindow::ask_uninstall() {
    show_from_tray();
    if (logout_task_) return;
    QMessageBox* box = open_dialog(this, QMessageBox::Warning, "uninstallQuestion", tr_text("main.uninstall_title"),
                                   tr_text("main.uninstall_text"), QMessageBox::NoButton);
    QPushButton* yes = box->addButton(tr_text("main.uninstall_button"), QMessageBox::DestructiveRole);
    QPushButton* cancel = secondary_button(box, tr_text("common.cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, yes](int) {
        if (box->clickedButton() == yes) uninstall();
    });
    show_dialog(box);
}

void MainWindow::uninstall() {
    if (logout_task_) return;
    leaving_ = rights_ && agent_->serves_here();
    begin_leaving();
    bool leaving = leaving_;
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    shell::Config config = config_;
    auto finish = [this](const QStringList& lines, const std::optional<QString>& error) {
        ui().logout_spinner->stop();
        log_lines(lines);
        QMessageBox* box =
            error ? open_dialog(this, QMessageBox::Warning, "uninstallFailed", tr_text("main.uninstall_title"),
                                tr_text("main.uninstall_failed", {{"error", error->toStdString()}}), QMessageBox::Ok)
                  : open_dialog(this, QMessageBox::Information, "uninstallDone", tr_text("main.uninstall_title"),
                                tr_text("main.uninstall_done"), QMessageBox::Ok);
        // The application quits once the user has read how it went.
        connect(box, &QMessageBox::finished, this, &MainWindow::quit_app);
        show_dialog(box);
    };
    run_task(
        logout_task_,
        [=] {
            steps::Uninstalled u = steps::uninstall(leaving, *wg, *agent, *client, config);
            return ojson{{"lines", u.lines}, {"error", u.error ? ojson(*u.error) : ojson()}};
        },
        [finish](const ojson& result) {
            std::optional<QString> error;
            if (result["error"].is_string()) error = QString::fromStdString(result["error"].get<std::string>());
            finish(lines_of(result["lines"]), error);
        },
        [finish](const QString& message) { finish({}, message); });
}

// ---- Start at boot ----

void MainWindow::set_autostart_from_system() {
    steps::BootSwitch state = steps::boot_switch();
    QSignalBlocker quiet(ui().autostart);
    ui().autostart->setChecked(state.checked);
    ui().autostart->setEnabled(state.enabled);
}

// Registering with the service manager runs its tools: on a task, with the
// switch held meanwhile; afterwards it shows what the system has.
void MainWindow::autostart_toggled(bool on) {
    if (autostart_task_) return;
    ui().autostart->setEnabled(false);
    auto finish = [this](const QString& line) {
        log_line(line);
        set_autostart_from_system();
    };
    run_task(
        autostart_task_, [on] { return ojson(steps::set_start_at_boot(on)); },
        [finish](const ojson& line) { finish(QString::fromStdString(line.get<std::string>())); },
        [finish](const QString& message) { finish(tr_text("main.autostart_error", {{"error", message.toStdString()}})); });
}

// ---- Session refresh ----

void MainWindow::start_session_timer() {
    session_timer_->setInterval(steps::session_period_ms(config_));
    connect(session_timer_, &QTimer::timeout, this, &MainWindow::refresh_session);
    session_timer_->start();
}

void MainWindow::refresh_session() {
    if (session_task_) return;
    ClientPtr client = client_;
    shell::Config config = config_;
    run_task(
        session_task_,
        [client, config] {
            std::optional<std::string> line = steps::refresh_session(*client, config);
            return line ? ojson(*line) : ojson();
        },
        [this](const ojson& line) {
            if (line.is_string()) log_line(QString::fromStdString(line.get<std::string>()));
        },
        [this](const QString& message) {
            log()->warn("renovación de la sesión: {}", message.toStdString());
            log_line(tr_text("main.log_session_refresh_failed"));
        });
}

}  // namespace ovrin::ui
