// The signed-in user's window: the dashboard of this machine's VPN server.
// Header (brand, platform, language, account, sign-out), the plan notice, the
// hero card with the server's state and its actions, four tiles (clients,
// link to Ovrin, port, address), the clients table and the activity log.
//
// The window shows what two sources say: the WireGuard server manager
// (installed, running, configuration present) and the agent controller's
// status record and client rows. Both are read every REFRESH_MS on a worker
// (they run system tools), and the window thread only paints the reading.
//
// With a system tray, closing only hides the window: the app keeps serving
// there until the tray's quit, sign-out or uninstall. Without a tray, closing
// ends the in-app agent. The WireGuard service itself keeps running either way.
//
// The server workflows (preparing and starting the server, provisioning, stop,
// reconnect, leaving the machine, start at boot, session refresh) belong to
// ServerFlows, which owns their workers and state; the window forwards the
// user's actions to it and paints what it emits (main_window_flows.cpp).
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/config.h"
#include "ui/dashboard_rules.h"
#include "ui/server_flows.h"
#include "ui/workers.h"

class QAction;
class QLabel;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QSystemTrayIcon;
class QTableView;
class QTimer;
class QToolButton;
class QUrl;
class QVBoxLayout;

namespace ovrin::integration {
class AgentController;
}
namespace ovrin::wireguard {
class BaseManager;
}

namespace ovrin::ui {

namespace icons {
class RoundIcon;
}
namespace lang {
class LanguageButton;
}
namespace widgets {
class Badge;
class ButtonSpinner;
class CountBadge;
class FilasFantasma;
class IconPill;
class PlanBanner;
class StatTile;
class Switch;
}  // namespace widgets
class ClientsModel;
class DashboardReader;
class SpacerDelegate;

// The server manager and agent controller the window works with. Empty members
// get the real ones (the platform's manager, a controller on the signed-in
// client); tests hand in their own.
struct MainWindowParts {
    std::shared_ptr<wireguard::BaseManager> wg;
    std::shared_ptr<integration::AgentController> agent;
    // Prepare and start the server and ask the backend at construction. Tests
    // of the dashboard alone turn this off.
    bool run_opening = true;
    // What one refresh reads, on a worker; default: the manager and the controller.
    std::function<DashboardReading()> read;
    // Whether this run may manage the server (administrator rights); empty
    // asks the system. A run without rights only looks.
    std::function<bool()> has_rights;
};

// Every widget the dashboard paints and the workflows drive.
struct MainWindowUi {
    QScrollArea* scroll = nullptr;  // holds everything below the title bar
    // Header.
    widgets::Badge* platform = nullptr;
    lang::LanguageButton* language = nullptr;
    QLabel* account = nullptr;
    QPushButton* logout = nullptr;
    widgets::ButtonSpinner* logout_spinner = nullptr;
    widgets::PlanBanner* banner = nullptr;
    // Hero card.
    icons::RoundIcon* hero_icon = nullptr;
    QLabel* hero_title = nullptr;
    QLabel* hero_sub = nullptr;
    widgets::IconPill* wg_badge = nullptr;
    widgets::IconPill* link_badge = nullptr;
    widgets::IconPill* link_pill = nullptr;
    QPushButton* start = nullptr;
    widgets::ButtonSpinner* start_spinner = nullptr;
    QPushButton* stop = nullptr;
    widgets::ButtonSpinner* stop_spinner = nullptr;
    QPushButton* reconnect = nullptr;
    QPushButton* unlink = nullptr;
    QLabel* autostart_label = nullptr;
    widgets::Switch* autostart = nullptr;
    // Tiles.
    widgets::StatTile* tile_clients = nullptr;
    widgets::StatTile* tile_link = nullptr;
    widgets::StatTile* tile_port = nullptr;
    widgets::StatTile* tile_ip = nullptr;
    // Clients card: a stack of the empty state, the table and its skeleton.
    QLabel* clients_title = nullptr;
    widgets::CountBadge* clients_count = nullptr;
    QLabel* clients_hint = nullptr;
    QStackedWidget* clients_stack = nullptr;
    QLabel* empty_title = nullptr;
    QLabel* empty_sub = nullptr;
    QTableView* clients_table = nullptr;
    widgets::FilasFantasma* skeleton = nullptr;
    // Activity log.
    QToolButton* log_toggle = nullptr;
    QPlainTextEdit* log = nullptr;
    // Tray, when the system has one.
    QSystemTrayIcon* tray = nullptr;
    QAction* tray_state = nullptr;  // the state line, not clickable
    QAction* tray_start = nullptr;
    QAction* tray_stop = nullptr;
    QAction* tray_open = nullptr;
    QAction* tray_uninstall = nullptr;  // only where the macOS launcher is available
    QAction* tray_quit = nullptr;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 5000;
    static constexpr int TRAY_MESSAGE_MS = 6000;
    static constexpr int MIN_WIDTH = 880;
    static constexpr int MIN_HEIGHT = 720;
    // Pages of the clients stack.
    enum ClientsPage { PAGE_EMPTY = 0, PAGE_TABLE = 1, PAGE_SKELETON = 2 };

    MainWindow(const shell::Config& config, ClientPtr client, QWidget* parent = nullptr);
    MainWindow(const shell::Config& config, ClientPtr client, MainWindowParts parts, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Puts every fixed text in the current language and repaints the last
    // reading in it; then reads the status afresh unless `refresh` is false.
    void retranslate(bool refresh = true);
    // Shows the window normally, raised and active (from the tray, or when the
    // program is opened a second time).
    void show_from_tray();
    // Quits the application; the WireGuard service keeps serving.
    void quit_app();

    // Reads the server manager and the agent on a worker and paints the
    // reading when it arrives (status_painted). A request made while a reading
    // runs is served by one more reading after it, so an operation that just
    // ended is always seen.
    void refresh_status();
    // Paints a reading: what refresh_status does on the window thread.
    void paint_status(const DashboardReading& reading);
    // Appends "[HH:MM:SS] message" to the activity log.
    void log_line(const QString& message);
    // The clients stack's page: the table when there are clients, else the
    // skeleton while configuring, else the empty state.
    void update_clients_page();

    // The server workflows: their workers, their state and their questions.
    ServerFlows& flows() const { return *flows_; }
    // Opens a dialog over the window once no other one is open: two
    // window-modal dialogs at once leave the first one deaf to clicks.
    void show_dialog(QMessageBox* box);
    // What the dashboard shows now, once a reading was painted.
    const std::optional<DashboardLook>& shown_look() const { return shown_look_; }

    // The backend's plans page, which the plan banner's button opens.
    static QUrl plans_page(const shell::Config& config);

    const MainWindowUi& ui() const { return ui_; }
    QSystemTrayIcon* tray() const { return ui_.tray; }
    QPushButton* logout_button() const { return ui_.logout; }
    ClientsModel* clients_model() const { return clients_model_; }
    int spacer_row() const { return spacer_row_; }
    bool tray_notice_shown() const { return tray_notice_shown_; }
    bool wifi_notice_shown() const { return wifi_notice_shown_; }
    // The plan banner mode last written to plan_banner.json, if any.
    const std::optional<std::string>& saved_banner_mode() const { return saved_banner_mode_; }
    const std::shared_ptr<wireguard::BaseManager>& server_manager() const { return wg_; }
    const std::shared_ptr<integration::AgentController>& agent() const { return agent_; }
    const QTimer* status_timer() const { return status_timer_; }
    // The signed-in user's e-mail, else user name, as the backend gave it.
    const QString& account_name() const { return account_name_; }

signals:
    void logged_out();
    void quit_requested();
    // A reading was painted.
    void status_painted();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_layout();
    QWidget* build_header();
    QWidget* build_hero();
    QLayout* build_tiles();
    QWidget* build_clients_card();
    void build_log(QVBoxLayout* column);
    void build_tray();
    void paint_clients(const DashboardReading& reading);
    void apply_banner_mode(const std::string& mode);
    void remember_banner_mode(const std::string& mode);
    void restore_banner();
    void adjust_min_height();
    void open_plans_page();
    void set_log_visible(bool visible);
    void stop_for_good();
    void paint_tray(const TrayLook& look, bool start_enabled, bool stop_enabled);
    // The hero's texts; its icon too when `icon`.
    void paint_hero(const HeroLook& hero, bool icon);
    void retranslate_tray();
    void repaint_last();

    shell::Config config_;
    ClientPtr client_;
    std::shared_ptr<wireguard::BaseManager> wg_;
    std::shared_ptr<integration::AgentController> agent_;
    QString account_name_;

    MainWindowUi ui_;
    ClientsModel* clients_model_ = nullptr;
    SpacerDelegate* spacer_painter_ = nullptr;
    int spacer_row_ = -1;  // the table row the spare-row painter is bound to, -1 for none
    DashboardReader* reader_ = nullptr;
    std::optional<DashboardReading> last_reading_;
    // What the widgets show now: a refresh touches only what changed, so an
    // unchanged dashboard costs the window thread next to nothing.
    std::optional<DashboardLook> shown_look_;
    QTimer* status_timer_ = nullptr;

    bool tray_notice_shown_ = false;
    bool wifi_notice_shown_ = false;
    std::optional<std::string> saved_banner_mode_;
    std::string shown_banner_;  // the mode the banner shows now, "" until one was applied

    // ---- The workflows' side: main_window_flows.cpp ----
    // Connects the buttons, the switch and the tray's entries to the flows,
    // and the flows' signals to what they paint.
    void connect_flows();
    // The busy look of a start or stop over the hero and the buttons; the
    // status refresh re-applies it while busy.
    void paint_busy();
    void paint_setup_actions(bool active);
    void paint_boot_switch();
    void paint_leaving();
    void show_flow_dialog(const FlowDialog& dialog);
    void ask_uninstall();

    ServerFlows* flows_ = nullptr;
    bool quitting_ = false;  // the window is closing for good (quit, sign-out, uninstall)
    QPointer<QMessageBox> dialog_;                  // the dialog open now
    QList<QPointer<QMessageBox>> waiting_dialogs_;  // the ones after it, in order
};

}  // namespace ovrin::ui
