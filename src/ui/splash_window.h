// The short window shown while a saved session is being resumed at start:
// the logo, "restoring your session" and the account's e-mail.
#pragma once

#include <QString>
#include <QWidget>

namespace ovrin::ui {

class SplashWindow : public QWidget {
public:
    explicit SplashWindow(const QString& email, QWidget* parent = nullptr);
};

}  // namespace ovrin::ui
