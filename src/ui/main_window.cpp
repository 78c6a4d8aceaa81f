#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "auth/client.h"
#include "auth/session_store.h"
#include "base/log.h"
#include "ui/assets.h"
#include "ui/icons.h"
#include "ui/lang.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

constexpr int TRAY_MESSAGE_MS = 6000;

QString account_name(const ojson& user) {
    for (const char* key : {"email", "username"})
        if (user.is_object() && user.contains(key) && user[key].is_string() && !user[key].get<std::string>().empty())
            return QString::fromStdString(user[key].get<std::string>());
    return {};
}

// logo.ico, else the application's icon, else the logo drawing itself, so the
// tray never shows an empty square.
QIcon tray_icon() {
    std::error_code ec;
    std::filesystem::path ico = assets::dir() / "logo.ico";
    if (std::filesystem::is_regular_file(ico, ec)) return QIcon(QString::fromStdString(ico.string()));
    if (!QApplication::windowIcon().isNull()) return QApplication::windowIcon();
    std::filesystem::path svg = assets::dir() / "logo.svg";
    if (std::filesystem::is_regular_file(svg, ec)) return QIcon(QString::fromStdString(svg.string()));
    return icons::icon("shield-lock-fill", styles::PRIMARY, 32);
}

}  // namespace

MainWindow::MainWindow(const shell::Config& config, ClientPtr client, QWidget* parent)
    : QMainWindow(parent), config_(config), client_(std::move(client)) {
    setMinimumSize(880, 720);

    auto* central = new QWidget(this);
    auto* col = new QVBoxLayout(central);
    col->setContentsMargins(28, 18, 28, 18);
    col->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    header->addWidget(new widgets::Brand(30, 22, central));
    header->addStretch(1);
    auto* language = new lang::LanguageButton(central);
    connect(language, &lang::LanguageButton::changed, this, &MainWindow::retranslate);
    header->addWidget(language);
    header->addWidget(icons::icon_label("person-circle", styles::MUTED, 20, central));
    account_ = new QLabel(account_name(client_->user()), central);
    account_->setObjectName("subtitle");
    account_->setTextFormat(Qt::PlainText);  // the backend's record: never markup
    header->addWidget(account_);
    logout_ = new QPushButton(central);
    logout_->setObjectName("secondary");
    logout_->setIcon(icons::icon("box-arrow-right", styles::TEXT, 16));
    logout_->setIconSize(QSize(16, 16));
    logout_->setCursor(Qt::PointingHandCursor);
    logout_spinner_ = new widgets::ButtonSpinner(logout_, 16, 2, styles::PRIMARY);
    connect(logout_, &QPushButton::clicked, this, &MainWindow::ask_logout);
    header->addWidget(logout_);
    col->addLayout(header);
    col->addStretch(1);
    setCentralWidget(central);

    build_tray();
    retranslate();
}

QMessageBox* MainWindow::logout_question() const { return question_; }

void MainWindow::build_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = new QSystemTrayIcon(tray_icon(), this);
    auto* menu = new QMenu(this);
    tray_open_ = menu->addAction(QString());
    connect(tray_open_, &QAction::triggered, this, &MainWindow::show_from_tray);
    menu->addSeparator();
    tray_quit_ = menu->addAction(QString());
    connect(tray_quit_, &QAction::triggered, this, &MainWindow::quit_app);
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) show_from_tray();
    });
    tray_->show();
}

void MainWindow::retranslate() {
    setWindowTitle(tr_text("main.window_title"));
    logout_->setText(tr_text("main.logout"));
    if (tray_) {
        tray_->setToolTip(tr_text("app.name"));
        tray_open_->setText(tr_text("main.tray_open"));
        tray_quit_->setText(tr_text("main.tray_quit"));
    }
}

void MainWindow::show_from_tray() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (tray_ && !quitting_) {
        // Closing is not quitting: the server keeps serving behind the tray icon.
        event->ignore();
        hide();
        if (!tray_notice_shown_) {
            tray_notice_shown_ = true;
            tray_->showMessage(tr_text("main.tray_running_title"), tr_text("main.tray_running_text"),
                               QSystemTrayIcon::Information, TRAY_MESSAGE_MS);
        }
        return;
    }
    event->accept();
}

void MainWindow::quit_app() {
    quitting_ = true;
    if (tray_) tray_->hide();
    emit quit_requested();
    QApplication::quit();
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
    logout_spinner_->start();
    logout_->setEnabled(false);
    ClientPtr client = client_;
    std::filesystem::path data_dir = config_.data_dir();
    logout_task_ = new workers::Task([client, data_dir] {
        client->logout();
        auth::session_store::clear(data_dir);
        return ojson();
    });
    connect(logout_task_, &workers::Task::done, this, [this](const TaskResult& result) {
        logout_spinner_->stop();
        if (!result) log()->warn("cierre de sesión incompleto");
        if (tray_) tray_->hide();
        emit logged_out();
        close();
    });
    workers::start(logout_task_.data());
}

}  // namespace ovrin::ui
