// The main window's side of the server workflows: the user's actions go to
// ServerFlows, and what it emits is painted here (activity lines, the busy
// look, the setup actions while provisioning, the start-at-boot switch, the
// hero while leaving, and its questions and warnings as dialogs).
//
// Dialogs are window-modal and open without blocking, so the window keeps
// painting meanwhile, one at a time (show_dialog queues the rest); each has an
// object name (tests and screenshots find them by it).
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

#include "ui/dialogs.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

void MainWindow::connect_flows() {
    const MainWindowUi& w = ui();
    ServerFlows* f = flows_;
    connect(w.start, &QPushButton::clicked, f, &ServerFlows::start_server);
    connect(w.stop, &QPushButton::clicked, f, &ServerFlows::stop_server);
    connect(w.reconnect, &QPushButton::clicked, f, &ServerFlows::run_provisioning);
    connect(w.unlink, &QPushButton::clicked, f, &ServerFlows::ask_unlink);
    connect(w.logout, &QPushButton::clicked, f, &ServerFlows::ask_logout);
    connect(w.autostart, &QAbstractButton::toggled, f, &ServerFlows::set_start_at_boot);
    if (w.tray_uninstall) connect(w.tray_uninstall, &QAction::triggered, this, &MainWindow::ask_uninstall);

    connect(f, &ServerFlows::line, this, &MainWindow::log_line);
    connect(f, &ServerFlows::refresh_wanted, this, &MainWindow::refresh_status);
    connect(f, &ServerFlows::facts_changed, this, [this] {
        // Reconnect asks the backend again, which brings the question back.
        ui_.reconnect->setText(tr_text(flows_->not_server() ? "main.become_server" : "main.reconnect"));
        shown_look_.reset();
        repaint_last();
    });
    connect(f, &ServerFlows::busy_changed, this, &MainWindow::paint_busy);
    connect(f, &ServerFlows::setup_actions, this, &MainWindow::paint_setup_actions);
    connect(f, &ServerFlows::setup_actions_held, this, [this] {
        for (QPushButton* button : {ui_.reconnect, ui_.unlink, ui_.logout}) button->setEnabled(false);
    });
    connect(f, &ServerFlows::boot_switch_held, this, [this] { ui_.autostart->setEnabled(false); });
    connect(f, &ServerFlows::boot_switch_changed, this, &MainWindow::paint_boot_switch);
    connect(f, &ServerFlows::dialog, this, &MainWindow::show_flow_dialog);
    connect(f, &ServerFlows::leaving_started, this, &MainWindow::paint_leaving);
    connect(f, &ServerFlows::leaving_ended, this, [this] { ui_.logout_spinner->stop(); });
    connect(f, &ServerFlows::signed_out, this, [this] {
        if (ui_.tray) ui_.tray->hide();
        emit logged_out();
        // For real this time; stopping the agent again does no harm.
        close();
    });
    connect(f, &ServerFlows::quit_wanted, this, &MainWindow::quit_app);
}

void MainWindow::ask_uninstall() {
    show_from_tray();
    flows_->ask_uninstall();
}

// ---- What the flows paint ----

void MainWindow::paint_busy() {
    ui_.start_spinner->stop();
    ui_.stop_spinner->stop();
    if (!flows_->busy()) return;
    const bool stopping = flows_->stopping();
    (stopping ? ui_.stop_spinner : ui_.start_spinner)->start();
    ui_.hero_title->setText(tr_text(stopping ? "main.state_stopping" : "main.state_connecting"));
    QString sub = stopping ? QString() : tr_text("main.state_connecting_sub");
    ui_.hero_sub->setText(sub);
    ui_.hero_sub->setVisible(!sub.isEmpty());
    ui_.start->setEnabled(false);
    ui_.stop->setEnabled(false);
}

void MainWindow::paint_setup_actions(bool active) {
    for (QPushButton* button : {ui_.reconnect, ui_.unlink, ui_.logout}) {
        button->setEnabled(active);
        button->setCursor(active ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
        // The unlink button keeps its own explanation when it can be used.
        QString tip = button == ui_.unlink ? tr_text("main.unlink_tip") : QString();
        button->setToolTip(active ? tip : tr_text("main.busy_configuring"));
    }
    update_clients_page();
}

void MainWindow::paint_boot_switch() {
    QSignalBlocker quiet(ui_.autostart);
    ui_.autostart->setChecked(flows_->boot_checked());
    ui_.autostart->setEnabled(flows_->boot_enabled());
}

// Sign-out and uninstall: no more refreshes, the spinner on, every action off.
void MainWindow::paint_leaving() {
    quitting_ = true;
    status_timer_->stop();
    ui_.logout_spinner->start();
    if (last_reading_) {
        repaint_last();
    } else {
        // No reading yet: what leaving shows does not depend on one.
        paint_hero(dashboard_look({}, config_.listen_port(), {}, flows_->facts()).hero, true);
        for (QPushButton* button : {ui_.reconnect, ui_.unlink}) button->setEnabled(false);
    }
    for (QPushButton* button : {ui_.start, ui_.stop, ui_.logout}) button->setEnabled(false);
}

// ---- Dialogs ----

void MainWindow::show_flow_dialog(const FlowDialog& d) {
    using Kind = FlowDialog::Kind;
    QMessageBox* box = nullptr;
    QPushButton* accept = nullptr;
    switch (d.kind) {
    case Kind::warning:
        box = open_dialog(this, QMessageBox::Warning, d.name.toUtf8().constData(), d.title, d.text, QMessageBox::Ok);
        break;
    case Kind::information:
        box = open_dialog(this, QMessageBox::Information, d.name.toUtf8().constData(), d.title, d.text,
                          QMessageBox::Ok);
        break;
    case Kind::yes_no:
        box = open_dialog(this, QMessageBox::Question, d.name.toUtf8().constData(), d.title, d.text,
                          QMessageBox::Yes | QMessageBox::No);
        break;
    case Kind::confirm: {
        // The button says what it does, and Cancel, the safe answer, is the
        // default (Enter) and the escape.
        box = open_dialog(this, QMessageBox::Warning, d.name.toUtf8().constData(), d.title, d.text,
                          QMessageBox::NoButton);
        accept = box->addButton(d.accept, d.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        QPushButton* cancel = secondary_button(box, d.cancel.isEmpty() ? tr_text("common.cancel") : d.cancel);
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        if (d.question_sign) box->setIconPixmap(icons::pixmap("question-circle-fill", styles::PRIMARY, DIALOG_ICON));
        break;
    }
    }
    if (!d.info.isEmpty()) box->setInformativeText(d.info);
    if (d.answered) {
        const bool yes_no = d.kind == Kind::yes_no;
        // Answers go to the flows only while they exist.
        connect(box, &QMessageBox::finished, flows_, [box, accept, yes_no, answered = d.answered](int answer) {
            answered(yes_no ? answer == QMessageBox::Yes : accept == nullptr || box->clickedButton() == accept);
        });
    }
    show_dialog(box);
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

}  // namespace ovrin::ui
