// The QR code of one client's configuration, for the WireGuard mobile apps to
// scan off the screen, with the warning that the code holds the client's
// private key. Opened from the clients table; the window reads the
// configuration through the agent controller and hands it in.
//
// The configuration is never shown as text, logged or kept after the dialog
// closes. UI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <string>

#include "tandrel/qr.h"

class QLabel;
class QPushButton;

namespace ovrin::ui {

// The code drawn with whole device pixels per module, so it stays sharp at any
// display scaling, with its light quiet zone around it.
class QrView : public QWidget {
public:
    explicit QrView(tandrel::qr::QrCode code, QWidget* parent = nullptr);
    const tandrel::qr::QrCode& code() const { return code_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    tandrel::qr::QrCode code_;
};

class QrDialog : public QDialog {
public:
    QrDialog(const QString& client_name, const std::string& configuration, QWidget* parent = nullptr);

    // Absent when the configuration does not fit in a QR code (the dialog then
    // says so instead).
    QrView* view() const { return view_; }
    QLabel* warning_label() const { return warning_; }
    QPushButton* close_button() const { return close_; }

private:
    QrView* view_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace ovrin::ui
