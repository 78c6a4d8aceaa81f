// The signed-in user's window. For now a frame: the header with the brand, the
// account and the sign-out button, and the tray icon it lives in when closed.
// With a system tray, closing only hides it (the app keeps running there);
// quitting from the tray, or signing out, ends it.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include "config.h"
#include "ui/workers.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;

namespace ovrin::ui {

namespace widgets {
class ButtonSpinner;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(const shell::Config& config, ClientPtr client, QWidget* parent = nullptr);

    // Shows the window normally, raised and active (from the tray, or when the
    // program is opened a second time).
    void show_from_tray();
    // Quits the application; the WireGuard service keeps serving.
    void quit_app();
    // Puts every fixed text in the current language.
    void retranslate();

    QSystemTrayIcon* tray() const { return tray_; }
    QPushButton* logout_button() const { return logout_; }
    // The open sign-out question, while it is asked.
    QMessageBox* logout_question() const;
    bool tray_notice_shown() const { return tray_notice_shown_; }

signals:
    void logged_out();
    void quit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_tray();
    void ask_logout();
    void logout();

    shell::Config config_;
    ClientPtr client_;
    bool quitting_ = false;
    bool tray_notice_shown_ = false;
    QPointer<workers::Task> logout_task_;
    QPointer<QMessageBox> question_;

    QPushButton* logout_;
    widgets::ButtonSpinner* logout_spinner_;
    QLabel* account_;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* tray_open_ = nullptr;
    QAction* tray_quit_ = nullptr;
};

}  // namespace ovrin::ui
