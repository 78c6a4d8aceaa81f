// The e-mail verification gate: shown instead of the dashboard while the
// backend still waits for the account to confirm its e-mail. The user can
// have the mail sent again, check again, or sign out; each backend call runs
// as a task on a worker thread, one at a time.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/workers.h"

class QLabel;
class QPushButton;

namespace ovrin::ui {

class VerifyEmailWindow : public QWidget {
    Q_OBJECT
public:
    explicit VerifyEmailWindow(ClientPtr client, QWidget* parent = nullptr);

    bool busy() const { return task_ != nullptr; }
    QLabel* notice_label() const { return notice_; }
    QPushButton* resend_button() const { return resend_; }
    QPushButton* check_button() const { return check_; }
    QPushButton* logout_button() const { return logout_; }

signals:
    // The backend no longer asks for confirmation.
    void verified(const ovrin::ui::ClientPtr& client);
    // The gate's sign-out button.
    void logged_out();

private:
    void resend();
    void check();
    void run_task(const char* notice_key, std::function<ojson()> fn, void (VerifyEmailWindow::*done)(const TaskResult&));
    void resent(const TaskResult& result);
    void checked(const TaskResult& result);
    void set_busy(bool on);
    void set_notice(const QString& text, bool alert = false);
    void reserve_notice_room();

    ClientPtr client_;
    QPointer<workers::Task> task_;
    QLabel* notice_;
    QPushButton* resend_;
    QPushButton* check_;
    QPushButton* logout_;
};

}  // namespace ovrin::ui
