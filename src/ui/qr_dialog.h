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
#include <functional>
#include <string>

#include "tandrel/qr/qr.h"

class QLabel;
class QPushButton;
class QTableView;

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
    Q_OBJECT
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

class ClientsModel;

// A client's configuration by its name; throws with a message for the user
// (the agent controller's client_config).
using ClientConfigSource = std::function<std::string(const std::string& name)>;

// The clients table offers each client's QR code: an entry of the row's context
// menu, and a double click on the row. The dialog opens over the table's window;
// a failure to read the configuration is shown in a message instead.
void offer_client_qr(QTableView* table, const ClientsModel* model, ClientConfigSource config_of);

// Opens the QR dialog of `name` over `parent`'s window (modal to that window
// only; the dashboard keeps refreshing behind it), or a message saying why it cannot.
QDialog* open_client_qr(QWidget* parent, const QString& name, const ClientConfigSource& config_of);

}  // namespace ovrin::ui
