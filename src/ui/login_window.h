// The sign-in window: asks for the account's e-mail and password, signs in on
// a worker thread, keeps or forgets the saved session as the remember box
// says, and hands the signed-in account client on through logged_in().
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "shell/config.h"
#include "ui/workers.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ovrin::ui {

class LoginWindow : public QWidget {
    Q_OBJECT
public:
    // A non-empty `email` fills the e-mail field and puts the focus on the
    // password; a non-empty `message` shows in the error label (why a saved
    // session could not be resumed).
    explicit LoginWindow(const shell::Config& config, const QString& email = {}, const QString& message = {},
                         QWidget* parent = nullptr);

    // The forgotten-password page for a language: English has no language part.
    static QString forgot_url(const shell::Config& config, const std::string& language);

    bool loading() const { return loading_; }
    const ClientPtr& client() const { return client_; }
    QLineEdit* email_field() const { return email_; }
    QLineEdit* password_field() const { return password_; }
    QAction* eye_action() const { return eye_; }
    QCheckBox* remember_box() const { return remember_; }
    QLabel* error_label() const { return error_; }
    QLabel* forgot_link() const { return forgot_; }
    QPushButton* sign_in_button() const { return button_; }

signals:
    // After a successful sign-in, once the session has been saved or cleared.
    void logged_in(const ovrin::ui::ClientPtr& client);

private:
    void sign_in();
    void toggle_password();
    void set_loading(bool on);
    void on_success();
    void on_failure(const QString& message);

    shell::Config config_;
    ClientPtr client_;
    QPointer<workers::AuthWorker> worker_;
    bool loading_ = false;
    // The last error shown and how many times in a row: a repeat carries a
    // count, so a second identical failure does not look like nothing happened.
    QString last_error_;
    int repeats_ = 0;
    void show_error(const QString& message);

    QLineEdit* email_;
    QLineEdit* password_;
    QAction* eye_;
    QCheckBox* remember_;
    QLabel* forgot_;
    QLabel* error_;
    QPushButton* button_;
};

}  // namespace ovrin::ui
