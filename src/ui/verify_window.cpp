/*
 * Holds the user at a gate until the account's e-mail counts as confirmed. The resend and check
 * buttons both go through run_task, which locks them, shows a progress notice and starts the
 * backend call; when it ends, resent or checked turns the result into a new notice or the verified
 * signal. task_ marks the call under way and is what keeps a second one from starting.
 */
#include "ui/verify_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "shell/auth/client.h"
#include "ui/hero_card.h"
#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

namespace {

QLabel* centred_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

VerifyEmailWindow::VerifyEmailWindow(ClientPtr client, QWidget* parent) : QWidget(parent), client_(std::move(client)) {
    setWindowTitle(tr_text("app.name"));
    setFixedWidth(470);
    setMinimumHeight(430);
    QVBoxLayout* col = hero_layout(this, {36, 36, 36, 36}, {30, 26, 30, 26}, 12);
    QWidget* card = col->parentWidget();
    col->addWidget(widgets::logo_widget(40, card), 0, Qt::AlignHCenter);
    col->addWidget(new icons::RoundIcon("envelope-fill", "warn", 44, card), 0, Qt::AlignHCenter);
    col->addWidget(centred_label(tr_text("verify.title"), "heroTitle", card));

    // The record may lack an e-mail or hold another type there; the label is then left empty and
    // the window still opens.
    ojson user = client_->user();
    QString email;
    if (user.is_object() && user.contains("email") && user["email"].is_string())
        email = QString::fromStdString(user["email"].get<std::string>());
    // The address comes from the backend: shown as it is, never as markup.
    QLabel* address = centred_label(email, "heroSub", card);
    address->setTextFormat(Qt::PlainText);
    col->addWidget(address);

    QLabel* text = centred_label(tr_text("verify.text"), "subtitle", card);
    text->setWordWrap(true);
    col->addWidget(text);

    // The notice keeps room for two lines, so the card stays put when a
    // message comes, changes or goes.
    notice_ = centred_label({}, "heroSub", card);
    notice_->setWordWrap(true);
    col->addWidget(notice_);
    // Applies the stylesheet now, before the first show, so that the room below is measured with
    // the label's real font.
    notice_->ensurePolished();
    reserve_notice_room();
    col->addStretch(1);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    resend_ = new QPushButton(tr_text("verify.resend"), card);
    resend_->setObjectName("secondary");
    check_ = new QPushButton(tr_text("verify.check"), card);
    for (QPushButton* b : {resend_, check_}) {
        b->setCursor(Qt::PointingHandCursor);
        row->addWidget(b);
    }
    col->addLayout(row);

    logout_ = new QPushButton(tr_text("main.logout"), card);
    logout_->setObjectName("linkish");
    logout_->setStyleSheet(QString("QPushButton#linkish { color: %1; border: none; background: transparent; padding: 4px 8px; }")
                               .arg(styles::TEXT));
    logout_->setCursor(Qt::PointingHandCursor);
    col->addWidget(logout_, 0, Qt::AlignHCenter);

    connect(resend_, &QPushButton::clicked, this, &VerifyEmailWindow::resend);
    connect(check_, &QPushButton::clicked, this, &VerifyEmailWindow::check);
    connect(logout_, &QPushButton::clicked, this, &VerifyEmailWindow::logged_out);
}

// Sign-out is left enabled on purpose of the flow: the user can leave while a call is still
// running.
void VerifyEmailWindow::set_busy(bool on) {
    resend_->setEnabled(!on);
    check_->setEnabled(!on);
}

// The look hangs on the object name, which Qt does not look up again by itself, hence the unpolish
// and polish. The room is measured last because it depends on both the new font and the new text.
void VerifyEmailWindow::set_notice(const QString& text, bool alert) {
    notice_->setObjectName(alert ? "statusWarn" : "heroSub");
    notice_->style()->unpolish(notice_);
    notice_->style()->polish(notice_);
    notice_->setText(text);
    reserve_notice_room();
}

// Two lines of the alert's look, or the text's own height when it needs more.
void VerifyEmailWindow::reserve_notice_room() {
    const int width = notice_->width() > 0 ? notice_->width() : notice_->sizeHint().width();
    QMargins pad = notice_->contentsMargins();
    const int two_lines = 2 * notice_->fontMetrics().lineSpacing() + pad.top() + pad.bottom() + 14;
    // With a line spacing of 15 and no margins, two lines take 2 * 15 + 14 = 44; a text that needs
    // 60 gets 60. The minimum is set anew each time, so it also shrinks back.
    notice_->setMinimumHeight(std::max(two_lines, notice_->heightForWidth(width)));
}

void VerifyEmailWindow::run_task(const char* notice_key, std::function<ojson()> fn,
                                 void (VerifyEmailWindow::*done)(const TaskResult&)) {
    if (task_) return;
    set_busy(true);
    set_notice(tr_text(notice_key));
    task_ = new workers::Task(std::move(fn));
    // With the window as context, the handler is dropped if the window is destroyed first.
    connect(task_, &workers::Task::done, this, [this, done](const TaskResult& result) {
        // Cleared before the result handler runs, so busy() is already false there and the handler
        // could start another task.
        task_ = nullptr;
        set_busy(false);
        (this->*done)(result);
    });
    workers::start(task_.data());
}

void VerifyEmailWindow::resend() {
    // The task gets its own copy of the client pointer and does not capture the window, which may
    // be gone before the call ends.
    ClientPtr client = client_;
    run_task("verify.sending", [client] { return ojson(client->resend_verification()); },
             &VerifyEmailWindow::resent);
}

void VerifyEmailWindow::resent(const TaskResult& result) {
    // A failed call counts as "not sent".
    bool sent = result && result->is_boolean() && result->get<bool>();
    if (sent) set_notice(tr_text("verify.sent"));
    else set_notice(tr_text("verify.send_error"), true);
}

void VerifyEmailWindow::check() {
    ClientPtr client = client_;
    // The task only fetches the profile; merging it into the client is left to checked.
    run_task("verify.checking", [client] { return client->me(); }, &VerifyEmailWindow::checked);
}

void VerifyEmailWindow::checked(const TaskResult& result) {
    // Without a profile the record we already have decides.
    if (result && result->is_object() && !result->empty()) client_->merge_user(*result);
    // Asked after the merge, so that a freshly fetched profile can open the gate.
    if (!client_->needs_email_verification()) {
        emit verified(client_);
        return;
    }
    set_notice(tr_text("verify.not_yet"), true);
}

}  // namespace ovrin::ui
