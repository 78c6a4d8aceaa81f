#include "ui/login_window.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "base/log.h"
#include "shell/i18n.h"
#include "ui/hero_card.h"
#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {

namespace {

base::Logger log() { return base::logger("ui.login_window"); }

// A link in the brand's teal without underline, opened in the system browser.
QString link_html(const QString& url, const QString& text) {
    // All values go in with one arg() call, so a percent sequence inside the URL or the text is
    // not taken for a placeholder.
    return QString("<a href=\"%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
        .arg(url.toHtmlEscaped(), styles::PRIMARY, text.toHtmlEscaped());
}

QLabel* field_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName("fieldLabel");
    return label;
}

}  // namespace

// With "es" the address ends in /es/reset_password/, with "en" in /reset_password/ directly after
// the base.
QString LoginWindow::forgot_url(const shell::Config& config, const std::string& language) {
    std::string url = config.backend_base_url();
    if (language != "en") url += "/" + language;
    return QString::fromStdString(url + "/reset_password/");
}

LoginWindow::LoginWindow(const shell::Config& config, const QString& email, const QString& message, QWidget* parent)
    : QWidget(parent), config_(config), client_(std::make_shared<auth::AuthClient>(config)) {
    setWindowTitle(tr_text("login.window_title"));
    setFixedSize(440, 580);
    QVBoxLayout* col = hero_layout(this, {34, 24, 34, 22}, {30, 18, 30, 22}, 4, true);
    QWidget* card = col->parentWidget();

    col->addWidget(new widgets::Brand(30, 22, card), 0, Qt::AlignHCenter);
    col->addSpacing(10);

    auto* headline = new QLabel(tr_text("login.headline"), card);
    headline->setObjectName("heroTitle");
    headline->setTextFormat(Qt::RichText);
    headline->setAlignment(Qt::AlignCenter);
    headline->setWordWrap(true);
    headline->setMinimumHeight(30);
    col->addWidget(headline);
    auto* subtitle = new QLabel(tr_text("login.subtitle"), card);
    subtitle->setObjectName("heroSub");
    subtitle->setAlignment(Qt::AlignCenter);
    col->addWidget(subtitle);
    col->addSpacing(14);

    col->addWidget(field_label(tr_text("login.email_label"), card));
    email_ = new QLineEdit(card);
    email_->setPlaceholderText(tr_text("login.email_hint"));
    email_->setClearButtonEnabled(true);
    email_->addAction(icons::icon("envelope-fill", styles::MUTED, 16), QLineEdit::LeadingPosition);
    col->addWidget(email_);
    col->addSpacing(6);

    col->addWidget(field_label(tr_text("login.password_label"), card));
    password_ = new QLineEdit(card);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(tr_text("login.password_hint"));
    password_->addAction(icons::icon("lock-fill", styles::MUTED, 16), QLineEdit::LeadingPosition);
    eye_ = password_->addAction(icons::icon("eye-fill", styles::MUTED, 16), QLineEdit::TrailingPosition);
    eye_->setToolTip(tr_text("login.show_password"));
    connect(eye_, &QAction::triggered, this, &LoginWindow::toggle_password);
    connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::sign_in);
    col->addWidget(password_);
    col->addSpacing(4);

    auto* options = new QHBoxLayout();
    remember_ = new QCheckBox(tr_text("login.remember"), card);
    remember_->setToolTip(tr_text("login.remember_tip"));
    remember_->setChecked(config_.remember_session());
    options->addWidget(remember_);
    options->addStretch(1);
    forgot_ = new QLabel(link_html(forgot_url(config_, shell::i18n::current_language()), tr_text("login.forgot")), card);
    forgot_->setObjectName("link");
    forgot_->setTextFormat(Qt::RichText);
    forgot_->setOpenExternalLinks(true);
    forgot_->setCursor(Qt::PointingHandCursor);
    options->addWidget(forgot_);
    col->addLayout(options);

    error_ = new QLabel(card);
    error_->setObjectName("error");
    // Messages may carry text from outside (a transport error, an exception): never markup.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setMinimumHeight(18);
    col->addWidget(error_);

    button_ = new QPushButton(tr_text("login.button"), card);
    button_->setIcon(icons::icon("shield-fill-check", "#ffffff", 16));
    button_->setIconSize(QSize(16, 16));
    button_->setMinimumHeight(40);
    button_->setCursor(Qt::PointingHandCursor);
    connect(button_, &QPushButton::clicked, this, &LoginWindow::sign_in);
    col->addWidget(button_);
    col->addSpacing(8);

    QString base = QString::fromStdString(config_.backend_base_url());
    auto* no_account = new QLabel(
        tr_text("login.no_account").toHtmlEscaped() + " " +
            link_html(base, QString::fromStdString(config_.backend_host())),
        card);
    no_account->setObjectName("subtitle");
    no_account->setTextFormat(Qt::RichText);
    no_account->setAlignment(Qt::AlignCenter);
    no_account->setWordWrap(true);
    no_account->setOpenExternalLinks(true);
    col->addWidget(no_account);

    if (!email.isEmpty()) {
        email_->setText(email);
        password_->setFocus();
    } else {
        email_->setFocus();
    }
    if (!message.isEmpty()) show_error(message);
}

void LoginWindow::show_error(const QString& message) {
    repeats_ = message == last_error_ ? repeats_ + 1 : 1;
    last_error_ = message;
    error_->setText(repeats_ > 1 ? QString("%1 (×%2)").arg(message).arg(repeats_) : message);
}

void LoginWindow::toggle_password() {
    // The tooltip always says what the next click does.
    bool hidden = password_->echoMode() == QLineEdit::Password;
    // `hidden` holds the state before this click, so the mode, the icon and the tooltip below all
    // switch to its opposite.
    password_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    eye_->setIcon(icons::icon(hidden ? "eye-slash-fill" : "eye-fill", styles::MUTED, 16));
    eye_->setToolTip(tr_text(hidden ? "login.hide_password" : "login.show_password"));
}

// The remember box stays enabled while loading: on_success() reads it when the answer arrives, so
// a change made during the wait still counts.
void LoginWindow::set_loading(bool on) {
    loading_ = on;
    button_->setEnabled(!on);
    button_->setText(tr_text(on ? "login.connecting" : "login.button"));
    email_->setEnabled(!on);
    password_->setEnabled(!on);
}

void LoginWindow::sign_in() {
    if (loading_) return;
    // Blanks around an e-mail are a typing slip; a password is taken as typed.
    std::string email = email_->text().trimmed().toStdString();
    std::string password = password_->text().toStdString();
    if (email.empty() || password.empty()) {
        show_error(tr_text("login.missing_fields"));
        return;
    }
    set_loading(true);
    error_->clear();
    ClientPtr client = client_;
    worker_ = new workers::AuthWorker([client, email, password] { return client->login(email, password); });
    connect(worker_, &workers::AuthWorker::success, this, &LoginWindow::on_success);
    connect(worker_, &workers::AuthWorker::failure, this, &LoginWindow::on_failure);
    workers::start(worker_.data());
}

void LoginWindow::on_success() {
    set_loading(false);
    std::filesystem::path data_dir = config_.data_dir();
    std::optional<ojson> session = client_->session();
    // A ticked box without a session to save takes the other branch, which clears whatever was
    // saved before.
    if (remember_->isChecked() && session) {
        // Reading the two fields is inside the try as well, so an exception from there ends in the
        // same warning as one from saving.
        try {
            auth::session_store::save(data_dir, (*session)["email"].get<std::string>(),
                                      (*session)["refresh"].get<std::string>());
        } catch (const std::exception& e) {
            // Staying signed in next time is a comfort; this sign-in goes on.
            log()->warn("no se pudo guardar la sesión: {}", e.what());
        }
    } else {
        auth::session_store::clear(data_dir);
    }
    // Emitted last, so receivers find the saved session already settled and the form unlocked.
    emit logged_in(client_);
}

void LoginWindow::on_failure(const QString& message) {
    set_loading(false);
    show_error(message);
    // The fields were off while signing in; the password is what to type again.
    password_->setFocus();
    password_->selectAll();
}

}  // namespace ovrin::ui
