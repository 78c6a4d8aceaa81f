// The main window's server workflows, without any widget: preparing and
// starting the server at opening, provisioning and the register or move
// questions, start, stop and reconnect, being replaced by another machine,
// leaving the machine (unlink, sign-out, uninstall), the start-at-boot switch,
// the session refresh and the activity lines about the link to Ovrin.
//
// ServerFlows owns the workers and the state of these operations (what runs,
// which questions are open, whether this run may manage the server at all)
// and emits what the window paints: activity lines, the facts the dashboard
// rules need, the dialogs to show, the busy look. The window only forwards the
// user's actions here and paints; the sequences themselves are plain code in
// integration/server_steps.
//
// Each operation ignores a new request while its own worker runs. A run
// without administrator rights only looks: it starts nothing on this machine
// and sends the backend no provisioning, register, move, unlink or leave
// request; its sign-out only signs out. Everything here runs on the window
// thread; workers report back through signals.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "shell/config.h"
#include "ui/dashboard_rules.h"
#include "ui/main_workers.h"
#include "ui/workers.h"

class QTimer;

namespace ovrin::integration {
class AgentController;
}
namespace ovrin::wireguard {
class BaseManager;
}

namespace ovrin::ui {

// A question or a notice for the user, as the window shows it.
struct FlowDialog {
    enum class Kind {
        warning,      // a warning with OK
        information,  // a notice with OK
        yes_no,       // a question answered Yes or No
        confirm,      // an action that cannot be undone: its own button, and Cancel as the default
    };
    Kind kind = Kind::warning;
    QString name;  // the dialog's object name (tests and screenshots find it by it)
    QString title;
    QString text;
    QString info;            // the informative text, when not empty
    QString accept;          // confirm: the accepting button's text
    QString cancel;          // confirm: the rejecting one's, when not Cancel
    bool destructive = false;  // confirm: the accepting button destroys (uninstall)
    bool question_sign = false;  // confirm: our question sign rather than the warning
    // The answer: Yes, or the accepting button. Empty for a notice nobody waits on.
    std::function<void(bool accepted)> answered;
};

class ServerFlows : public QObject {
    Q_OBJECT
public:
    ServerFlows(const shell::Config& config, ClientPtr client, std::shared_ptr<wireguard::BaseManager> wg,
                std::shared_ptr<integration::AgentController> agent, bool rights, QObject* parent = nullptr);
    ~ServerFlows() override;

    // At opening: prepare the server's configuration (which starts it) and
    // ask the backend whether this machine serves the account.
    void open();
    // The user's actions.
    void start_server();
    void stop_server();
    void run_provisioning();  // Reconnect, or "become the server" after a No
    void ask_unlink();
    void ask_logout();
    void ask_uninstall();
    void set_start_at_boot(bool on);
    // The no-rights warning, in turn with the other dialogs.
    void warn_no_rights();
    // What a painted reading tells the flows: the link to Ovrin lost or back
    // while serving is one activity line each.
    void note_reading(const DashboardReading& reading);

    // What the dashboard rules need to know beyond a reading.
    FlowFacts facts() const;
    // Facts a test or a screenshot sets by hand; each is painted at once.
    void report_no_rights(bool no_rights);
    void report_foreign(bool foreign);
    void report_busy(bool busy, bool stopping);
    void report_configuring(bool configuring);
    void report_signing_out(bool leaving);

    // The operations in progress.
    bool busy() const { return busy_; }
    bool stopping() const { return stopping_; }
    bool configuring() const { return configuring_; }
    bool signing_out() const { return signing_out_; }
    // Whether this run may manage the server; without rights it only looks.
    bool has_rights() const { return rights_; }
    // The user declined to make this machine the account's server.
    bool not_server() const { return not_server_; }
    // The start-at-boot switch as the system has it.
    bool boot_checked() const { return boot_checked_; }
    bool boot_enabled() const { return boot_enabled_; }
    // Renews the sign-in token every refresh_minutes (5 at least).
    QTimer* session_timer() const { return session_timer_; }
    // Stops the session timer and the agent: the window closes for good.
    void stop_for_good();

signals:
    void line(const QString& message);
    // Read the status afresh.
    void refresh_wanted();
    // The facts changed: paint the last reading again.
    void facts_changed();
    // A start or stop began or ended.
    void busy_changed();
    // Reconnect, unlink and sign-out touch this machine's setup: off while a
    // provisioning or registration runs...
    void setup_actions(bool active);
    // ...and held (plainly off) while an unlink runs.
    void setup_actions_held();
    // The start-at-boot switch: held while the system is asked, then as it is.
    void boot_switch_held();
    void boot_switch_changed();
    void dialog(const ovrin::ui::FlowDialog& dialog);
    // A sign-out or uninstall has begun, and its work has ended; then the
    // sign-out is done (back to sign-in), or the uninstall has been reported
    // and read (the application quits).
    void leaving_started();
    void leaving_ended();
    void signed_out();
    void quit_wanted();
    // Another machine took this one's place (its device id, empty when the
    // backend named none); emitted from the agent's thread, handled here.
    void servidor_reemplazado(const QString& device_id);

private:
    void log_lines(const QStringList& lines);
    void run_task(QPointer<main_workers::Task>& slot, std::function<ojson()> fn, std::function<void(const ojson&)> done,
                  std::function<void(const QString&)> failed);
    void warn(const char* name, const char* title_key, const QString& message);
    void set_busy(bool busy, bool stopping = false);
    void operation_failed(const char* name, const char* title_key, const QString& message);
    void end_busy_unless_stopping();
    void prepare_server();
    void network_check();
    void set_provisioning_actions(bool active);
    void start_provisioning(integration::steps::Mode mode, bool replace);
    void decide(const ojson& record);
    // After a No to the register or move question: the tunnel started for the
    // account stops and the window offers to ask again.
    void stand_down();
    void set_not_server(bool on);
    void on_replaced(const QString& device_id);
    void unlink();
    void logout();
    void uninstall();
    // Sign-out and uninstall: the session timer stopped, the window told.
    void begin_leaving();
    void set_boot_from_system();
    void refresh_session();

    shell::Config config_;
    ClientPtr client_;
    std::shared_ptr<wireguard::BaseManager> wg_;
    std::shared_ptr<integration::AgentController> agent_;

    QPointer<main_workers::ProvisioningWorker> provisioning_;
    QPointer<main_workers::Task> start_task_;
    QPointer<main_workers::Task> stop_task_;
    QPointer<main_workers::Task> network_task_;
    QPointer<main_workers::Task> unlink_task_;
    QPointer<main_workers::Task> logout_task_;  // sign-out and uninstall
    QPointer<main_workers::Task> session_task_;
    QPointer<main_workers::Task> autostart_task_;
    QTimer* session_timer_ = nullptr;

    bool busy_ = false;         // a start or stop is in progress...
    bool stopping_ = false;     // ...and it is a stop
    bool configuring_ = false;  // a provisioning or registration is in progress
    // A sign-out or uninstall runs: the hero says so until the window goes...
    bool signing_out_ = false;
    // ...and it leaves the machine: this machine serves the signed-in account.
    bool leaving_ = false;
    bool asking_logout_ = false;  // the sign-out question is open
    bool rights_ = true;
    bool not_server_ = false;
    bool backend_seen_ = false;  // linked to Ovrin at least once while serving
    bool backend_lost_ = false;  // ...and not now, as the log said
    bool boot_checked_ = false;
    bool boot_enabled_ = true;
};

}  // namespace ovrin::ui

Q_DECLARE_METATYPE(ovrin::ui::FlowDialog)
