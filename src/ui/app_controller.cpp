/*
 * Moves the program from window to window. start() resumes a stored session or shows sign-in; both
 * roads lead to open_main(), which diverts to the verification gate until the e-mail is confirmed,
 * and the gate's signal leads back into open_main(). A handover empties the old window's member,
 * shows the next window, then closes the old one. The members are QPointers, so a window that
 * deletes itself on close leaves null behind, and may_quit() and bring_to_front() can judge the
 * state from them.
 */
#include "ui/app_controller.h"

#include <QLocalServer>
#include <QMessageBox>
#include <QWidget>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "shell/platform_utils.h"
#include "ui/dialogs.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/splash_window.h"
#include "ui/text.h"
#include "ui/verify_window.h"

namespace ovrin::ui {

namespace {

// Every top-level window of the flow is deleted once it has really closed.
template <class W>
W* own(W* window) {
    window->setAttribute(Qt::WA_DeleteOnClose);
    return window;
}

// Closes a window the flow has already handed over from.
void retire(QWidget* window) {
    if (window) window->close();
}

void bring_up(QWidget* window) {
    // Clears only the minimized flag, so a maximized window comes back maximized.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

AppController::AppController(const shell::Config& config, QObject* parent)
    : QObject(parent), is_admin(&shell::platform_utils::is_admin), config_(config) {}

AppController::~AppController() {
    // The windows are created without this object as parent, so they must be deleted by hand. A
    // QPointer whose window is already gone yields null, which delete accepts.
    for (QWidget* w : std::initializer_list<QWidget*>{login_, main_, splash_, verify_}) delete w;
}

LoginWindow* AppController::login() const { return login_; }
MainWindow* AppController::main_window() const { return main_; }
SplashWindow* AppController::splash() const { return splash_; }
VerifyEmailWindow* AppController::verify() const { return verify_; }

void AppController::start() {
    if (config_.remember_session()) {
        if (auto session = auth::session_store::load(config_.data_dir())) {
            resume((*session)["email"].get<std::string>(), (*session)["refresh"].get<std::string>());
            return;
        }
    }
    show_login();
}

void AppController::resume(const std::string& email, const std::string& refresh) {
    splash_ = own(new SplashWindow(QString::fromStdString(email)));
    splash_->show();
    // Shared by the worker's job and the success handler, so the client outlives the worker and
    // passes on to the next window.
    auto client = std::make_shared<auth::AuthClient>(config_);
    restore_ = new workers::AuthWorker([client, email, refresh] { return client->restore(email, refresh); });
    connect(restore_, &workers::AuthWorker::success, this, [this, client] { resumed(client); });
    connect(restore_, &workers::AuthWorker::failure, this,
            [this, email](const QString& message) { resume_failed(email, message); });
    workers::start(restore_.data());
}

void AppController::resumed(const ClientPtr& client) {
    // Emptying the member first means the splash no longer counts as the current window while the
    // next one opens. The local QPointer turns null if the window is deleted in the meantime.
    QPointer<SplashWindow> old = std::exchange(splash_, nullptr);
    open_main(client);
    retire(old);
}

void AppController::resume_failed(const std::string& email, const QString& message) {
    QPointer<SplashWindow> old = std::exchange(splash_, nullptr);
    // A session that cannot be resumed will not work next time either.
    auth::session_store::clear(config_.data_dir());
    show_login(QString::fromStdString(email), message);
    retire(old);
}

void AppController::open_main(const ClientPtr& client) {
    // The dashboard is not reachable without a confirmed e-mail.
    if (client->needs_email_verification()) {
        show_verify(client);
        return;
    }
    // Null when the flow comes from the splash or the gate; retire() then does nothing, and the
    // caller closes its own window.
    QPointer<LoginWindow> old = std::exchange(login_, nullptr);
    MainWindowParts parts = main_window_parts ? main_window_parts() : MainWindowParts{};
    // A rights check supplied with the parts wins over is_admin.
    if (!parts.has_rights) parts.has_rights = is_admin;
    main_ = own(new MainWindow(config_, client, std::move(parts)));
    connect(main_, &MainWindow::logged_out, this, [this] { show_login(); });
    main_->show();
    retire(old);
    // Comes last, since the warning goes through the flows of the main window, which must exist by
    // then.
    if (!main_->flows().has_rights()) warn_noadmin();
}

void AppController::warn_noadmin() {
    main_->flows().warn_no_rights();
    emit noadmin_warned();
}

void AppController::show_verify(const ClientPtr& client) {
    QPointer<LoginWindow> old = std::exchange(login_, nullptr);
    verify_ = own(new VerifyEmailWindow(client));
    connect(verify_, &VerifyEmailWindow::verified, this, &AppController::on_verified);
    connect(verify_, &VerifyEmailWindow::logged_out, this, &AppController::on_gate_logout);
    verify_->show();
    retire(old);
}

void AppController::on_verified(const ClientPtr& client) {
    QPointer<VerifyEmailWindow> old = std::exchange(verify_, nullptr);
    open_main(client);
    retire(old);
}

void AppController::on_gate_logout() {
    QPointer<VerifyEmailWindow> old = std::exchange(verify_, nullptr);
    // Without this the next start would resume the account that has just signed out.
    auth::session_store::clear(config_.data_dir());
    show_login();
    retire(old);
}

void AppController::show_login(const QString& email, const QString& message) {
    // The main window closes itself on sign-out.
    main_ = nullptr;
    login_ = own(new LoginWindow(config_, email, message));
    connect(login_, &LoginWindow::logged_in, this, &AppController::open_main);
    login_->show();
}

void AppController::bring_to_front() {
    if (main_) {
        main_->show_from_tray();
        return;
    }
    for (QWidget* w : std::initializer_list<QWidget*>{verify_, login_, splash_}) {
        if (w && w->isVisible()) {
            bring_up(w);
            return;
        }
    }
}

bool AppController::may_quit() const {
    auto hidden = [](const QWidget* w) { return !w || w->isHidden(); };
    // The splash and the main window count by existing, not by being visible: one means a resume
    // is under way, the other may be in the tray.
    return !main_ && hidden(login_) && hidden(verify_) && !splash_;
}

}  // namespace ovrin::ui
