// The window flow of the desktop program: resume a saved session behind a
// splash or show the sign-in window; stop at the e-mail verification gate
// while the account still has to confirm its e-mail; then the main window,
// which lives on in the tray when closed; after sign-out, back to sign-in.
//
// At most one of sign-in, gate and main window is the active one. The next
// window is always shown before the old one closes, so the application never
// passes through a moment without a window (see may_quit()).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "shell/config.h"
#include "ui/main_window.h"
#include "ui/workers.h"

class QLocalServer;

namespace ovrin::ui {

class LoginWindow;
class MainWindow;
class SplashWindow;
class VerifyEmailWindow;

class AppController : public QObject {
    Q_OBJECT
public:
    explicit AppController(const shell::Config& config, QObject* parent = nullptr);
    ~AppController() override;

    // Resumes the saved session (when sessions are remembered and one is
    // saved) or shows the sign-in window.
    void start();
    void show_login(const QString& email = {}, const QString& message = {});
    void show_verify(const ClientPtr& client);
    // The main window, or the gate while the e-mail is unconfirmed.
    void open_main(const ClientPtr& client);
    // Shows the current window: the program was opened again.
    void bring_to_front();
    // The quit check, run when the last visible window closed: true only when
    // there is no main window (one hidden in the tray counts), no visible
    // sign-in or gate window and no session being resumed.
    bool may_quit() const;

    LoginWindow* login() const;
    MainWindow* main_window() const;
    SplashWindow* splash() const;
    VerifyEmailWindow* verify() const;

    // The single-instance listener, kept so it lives as long as the controller.
    std::unique_ptr<QLocalServer> instance_server;

    // Whether the process has administrator rights; replaceable in tests.
    std::function<bool()> is_admin;
    // The server manager and agent controller of each new main window; unset,
    // the window makes the real ones. Tests hand in stand-ins, so that no
    // test opens a window that starts this machine's own WireGuard.
    std::function<MainWindowParts()> main_window_parts;

signals:
    // The no-rights warning was put over a new main window.
    void noadmin_warned();

private:
    void resume(const std::string& email, const std::string& refresh);
    void resumed(const ClientPtr& client);
    void resume_failed(const std::string& email, const QString& message);
    void on_verified(const ClientPtr& client);
    void on_gate_logout();
    void warn_noadmin();

    shell::Config config_;
    QPointer<LoginWindow> login_;
    QPointer<MainWindow> main_;
    QPointer<SplashWindow> splash_;
    QPointer<VerifyEmailWindow> verify_;
    QPointer<workers::AuthWorker> restore_;
};

}  // namespace ovrin::ui
