// Leaving the machine (unlink, sign-out, uninstall), the start-at-boot switch
// and the session refresh.
#include <QTimer>

#include "shell/auth/client.h"
#include "base/log.h"
#include "integration/agent.h"
#include "integration/server_steps.h"
#include "ui/server_flows.h"
#include "ui/text.h"

namespace ovrin::ui {

using main_workers::lines_of;
using main_workers::lines_of_call;

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

// Asks before an action that cannot be undone: the button says what it does,
// and Cancel, the safe answer, is the default (Enter) and the escape.
FlowDialog confirm(const char* name, const char* title_key, const QString& text, const char* action_key,
                   std::function<void(bool)> answered) {
    FlowDialog d;
    d.kind = FlowDialog::Kind::confirm;
    d.name = name;
    d.title = tr_text(title_key);
    d.text = text;
    d.accept = tr_text(action_key);
    d.answered = std::move(answered);
    return d;
}

}  // namespace

// ---- Unlink ----

void ServerFlows::ask_unlink() {
    if (unlink_task_ || !rights_) return;
    emit dialog(confirm("unlinkQuestion", "main.unlink_title", tr_text("main.unlink_text"), "main.unlink",
                        [this](bool yes) {
                            if (yes) unlink();
                        }));
}

// Leaving waits on the backend and on the router, so it runs on a task with
// the stopping look (it stops the server first); the window stays signed in.
void ServerFlows::unlink() {
    if (unlink_task_ || !rights_) return;
    set_busy(true, true);
    emit setup_actions_held();
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        set_busy(false);
        set_provisioning_actions(true);
        set_boot_from_system();
        emit refresh_wanted();
    };
    run_task(
        unlink_task_,
        lines_of_call([wg, agent, client] { return integration::steps::leave_machine(*wg, *agent, *client); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_error", {{"text", message.toStdString()}})}); });
}

// ---- Sign-out and uninstall ----

void ServerFlows::ask_logout() {
    if (asking_logout_ || logout_task_) return;
    // A run without rights never leaves the machine: it only signs out.
    leaving_ = rights_ && agent_->serves_here();
    FlowDialog d = confirm("logoutQuestion", "main.logout_title",
                           tr_text(leaving_ ? "main.logout_text" : "main.logout_text_not_linked"), "main.logout",
                           [this](bool yes) {
                               // Answered: a new press asks again, even before the box is deleted.
                               asking_logout_ = false;
                               if (yes) logout();
                           });
    // Only leaving the machine is worth the warning sign.
    d.question_sign = !leaving_;
    asking_logout_ = true;
    emit dialog(d);
}

// Stopping, releasing the router and telling Ovrin take seconds: the hero
// says what is happening (every action off) until the window goes.
void ServerFlows::begin_leaving() {
    signing_out_ = true;
    session_timer_->stop();
    emit leaving_started();
}

void ServerFlows::logout() {
    if (logout_task_) return;
    begin_leaving();
    auto finish = [this](const QStringList& lines) {
        emit leaving_ended();
        log_lines(lines);
        emit signed_out();
    };
    run_task(
        logout_task_,
        // The worker holds its own references: the flows may be gone when it ends.
        lines_of_call([leaving = leaving_, wg = wg_, agent = agent_, client = client_, config = config_] {
            return integration::steps::sign_out(leaving, *wg, *agent, *client, config);
        }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) {
            log()->warn("cierre de sesión incompleto: {}", message.toStdString());
            finish({});
        });
}

void ServerFlows::ask_uninstall() {
    if (logout_task_) return;
    FlowDialog d = confirm("uninstallQuestion", "main.uninstall_title", tr_text("main.uninstall_text"),
                           "main.uninstall_button", [this](bool yes) {
                               if (yes) uninstall();
                           });
    d.destructive = true;
    emit dialog(d);
}

void ServerFlows::uninstall() {
    if (logout_task_) return;
    leaving_ = rights_ && agent_->serves_here();
    begin_leaving();
    auto finish = [this](const QStringList& lines, const std::optional<QString>& error) {
        emit leaving_ended();
        log_lines(lines);
        FlowDialog d;
        d.kind = error ? FlowDialog::Kind::warning : FlowDialog::Kind::information;
        d.name = error ? "uninstallFailed" : "uninstallDone";
        d.title = tr_text("main.uninstall_title");
        d.text = error ? tr_text("main.uninstall_failed", {{"error", error->toStdString()}})
                       : tr_text("main.uninstall_done");
        // The application quits once the user has read how it went.
        d.answered = [this](bool) { emit quit_wanted(); };
        emit dialog(d);
    };
    run_task(
        logout_task_,
        [leaving = leaving_, wg = wg_, agent = agent_, client = client_, config = config_] {
            integration::steps::Uninstalled u = integration::steps::uninstall(leaving, *wg, *agent, *client, config);
            return ojson{{"lines", u.lines}, {"error", u.error ? ojson(*u.error) : ojson()}};
        },
        [finish](const ojson& result) {
            std::optional<QString> error;
            if (result["error"].is_string()) error = QString::fromStdString(result["error"].get<std::string>());
            finish(lines_of(result["lines"]), error);
        },
        [finish](const QString& message) { finish({}, message); });
}

// ---- Start at boot ----

void ServerFlows::set_boot_from_system() {
    integration::steps::BootSwitch state = integration::steps::boot_switch();
    boot_checked_ = state.checked;
    boot_enabled_ = state.enabled;
    emit boot_switch_changed();
}

// Registering with the service manager runs its tools: on a task, with the
// switch held meanwhile; afterwards it shows what the system has.
void ServerFlows::set_start_at_boot(bool on) {
    if (autostart_task_) return;
    emit boot_switch_held();
    auto finish = [this](const QString& message) {
        emit line(message);
        set_boot_from_system();
    };
    run_task(
        autostart_task_, [on] { return ojson(integration::steps::set_start_at_boot(on)); },
        [finish](const ojson& l) { finish(QString::fromStdString(l.get<std::string>())); },
        [finish](const QString& message) { finish(tr_text("main.autostart_error", {{"error", message.toStdString()}})); });
}

// ---- Session refresh ----

void ServerFlows::refresh_session() {
    if (session_task_) return;
    ClientPtr client = client_;
    shell::Config config = config_;
    run_task(
        session_task_,
        [client, config] {
            std::optional<std::string> l = integration::steps::refresh_session(*client, config);
            return l ? ojson(*l) : ojson();
        },
        [this](const ojson& l) {
            if (l.is_string()) emit line(QString::fromStdString(l.get<std::string>()));
        },
        [this](const QString& message) {
            log()->warn("renovación de la sesión: {}", message.toStdString());
            emit line(tr_text("main.log_session_refresh_failed"));
        });
}

}  // namespace ovrin::ui
