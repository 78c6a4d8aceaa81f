// The main window's server workflows. For now only sign-out and the busy look;
// the rest are still to come and do nothing yet.
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "auth/client.h"
#include "auth/session_store.h"
#include "base/log.h"
#include "integration/agent.h"
#include "ui/main_window.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

QMessageBox* MainWindow::logout_question() const { return question_; }

void MainWindow::connect_flows() { connect(ui().logout, &QPushButton::clicked, this, &MainWindow::ask_logout); }

void MainWindow::set_autostart_from_system() {}
void MainWindow::start_session_timer() {}
void MainWindow::prepare_server() {}
void MainWindow::run_provisioning() {}
void MainWindow::on_replaced(const QString&) {}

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

void MainWindow::ask_logout() {
    if (question_ || logout_task_) return;
    question_ = new QMessageBox(QMessageBox::Question, tr_text("main.logout_title"),
                                tr_text("main.logout_text_not_linked"), QMessageBox::Yes | QMessageBox::No, this);
    question_->setDefaultButton(QMessageBox::No);
    question_->setAttribute(Qt::WA_DeleteOnClose);
    connect(question_, &QMessageBox::finished, this, [this](int answer) {
        if (answer == QMessageBox::Yes) logout();
    });
    question_->open();
}

void MainWindow::logout() {
    if (logout_task_) return;
    quitting_ = true;
    ui().logout_spinner->start();
    ui().logout->setEnabled(false);
    ClientPtr client = client_;
    std::filesystem::path data_dir = config_.data_dir();
    logout_task_ = new workers::Task([client, data_dir] {
        client->logout();
        auth::session_store::clear(data_dir);
        return ojson();
    });
    connect(logout_task_, &workers::Task::done, this, [this](const TaskResult& result) {
        ui().logout_spinner->stop();
        if (!result) base::logger("ui.main_window")->warn("cierre de sesión incompleto");
        if (ui().tray) ui().tray->hide();
        emit logged_out();
        close();
    });
    workers::start(logout_task_.data());
}

}  // namespace ovrin::ui
