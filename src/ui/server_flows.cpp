// The opening, start, stop, provisioning and its questions, being replaced,
// the link to Ovrin; leaving the machine, start at boot and the session
// refresh are in server_flows_leave.cpp.
#include "ui/server_flows.h"

#include <QCoreApplication>
#include <QTimer>

#include "shell/auth/client.h"
#include "integration/agent.h"
#include "integration/server_steps.h"
#include "shell/platform_utils.h"
#include "ui/text.h"
#include "shell/wireguard/base.h"

namespace ovrin::ui {

using main_workers::lines_of;
using main_workers::lines_of_call;
using main_workers::ProvisioningWorker;
using main_workers::Task;

ServerFlows::ServerFlows(const shell::Config& config, ClientPtr client, std::shared_ptr<wireguard::BaseManager> wg,
                         std::shared_ptr<integration::AgentController> agent, bool rights, QObject* parent)
    : QObject(parent),
      config_(config),
      client_(std::move(client)),
      wg_(std::move(wg)),
      agent_(std::move(agent)),
      rights_(rights) {
    // The controller's replaced hook only posts a signal, so its handling
    // runs here on the window thread.
    connect(this, &ServerFlows::servidor_reemplazado, this, &ServerFlows::on_replaced, Qt::QueuedConnection);
    QPointer<ServerFlows> self(this);
    agent_->set_on_replaced([self](const std::string& other) {
        // Called on an agent thread, while the window may be closing: the
        // application object takes the news over to the window thread, where
        // whether the flows still exist can be asked safely.
        QString id = QString::fromStdString(other);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [self, id] {
                if (self) emit self->servidor_reemplazado(id);
            }, Qt::QueuedConnection);
    });
    set_boot_from_system();
    session_timer_ = new QTimer(this);
    session_timer_->setInterval(integration::steps::session_period_ms(config_));
    connect(session_timer_, &QTimer::timeout, this, &ServerFlows::refresh_session);
    session_timer_->start();
}

ServerFlows::~ServerFlows() {
    session_timer_->stop();
    agent_->set_on_replaced({});
}

void ServerFlows::stop_for_good() {
    session_timer_->stop();
    agent_->stop();
}

// ---- Facts and lines ----

FlowFacts ServerFlows::facts() const {
    FlowFacts f;
    f.signing_out = signing_out_;
    f.leaving = signing_out_ && leaving_;
    f.starting = busy_ && !stopping_;
    f.stopping = busy_ && stopping_;
    f.configuring = configuring_;
    f.no_rights = !rights_;
    f.foreign = not_server_;
    return f;
}

void ServerFlows::report_no_rights(bool no_rights) {
    rights_ = !no_rights;
    emit facts_changed();
}

void ServerFlows::report_foreign(bool foreign) { set_not_server(foreign); }

// As the next reading would show it.
void ServerFlows::report_busy(bool busy, bool stopping) {
    set_busy(busy, stopping);
    emit facts_changed();
}

void ServerFlows::report_configuring(bool configuring) { set_provisioning_actions(!configuring); }

void ServerFlows::report_signing_out(bool leaving) {
    signing_out_ = true;
    leaving_ = leaving;
    emit facts_changed();
}

void ServerFlows::log_lines(const QStringList& lines) {
    for (const QString& l : lines) emit line(l);
}

// Runs `fn` on a task kept in `slot`; the slot is free again before `done`
// (with what it answered) or `failed` (with the error's message) runs.
void ServerFlows::run_task(QPointer<Task>& slot, std::function<ojson()> fn, std::function<void(const ojson&)> done,
                           std::function<void(const QString&)> failed) {
    slot = new Task(std::move(fn));
    QPointer<Task>* held = &slot;
    connect(slot, &Task::done, this, [held, done](const ojson& result) {
        *held = nullptr;
        done(result);
    });
    connect(slot, &Task::failed, this, [held, failed](const QString& message) {
        *held = nullptr;
        failed(message);
    });
    workers::start(slot.data());
}

void ServerFlows::warn(const char* name, const char* title_key, const QString& message) {
    FlowDialog d;
    d.name = name;
    d.title = tr_text(title_key);
    d.text = message;
    emit dialog(d);
}

void ServerFlows::warn_no_rights() {
    FlowDialog d;
    d.name = "noadminWarning";
    d.title = tr_text("main.noadmin_title");
    d.text = tr_text("main.noadmin_text", {{"hint", shell::platform_utils::elevation_hint()}});
    emit dialog(d);
}

void ServerFlows::note_reading(const DashboardReading& reading) {
    const integration::AgentStatus& status = reading.status;
    // An agent that does not run is not serving: nothing was lost.
    if (!status.running) {
        backend_seen_ = backend_lost_ = false;
        return;
    }
    if (linked(status)) {
        if (backend_lost_) emit line(tr_text("main.log_backend_back"));
        backend_seen_ = true;
        backend_lost_ = false;
    } else if (backend_seen_ && !backend_lost_) {
        backend_lost_ = true;
        emit line(tr_text("main.log_backend_lost"));
    }
}

// ---- Busy look ----

void ServerFlows::set_busy(bool busy, bool stopping) {
    busy_ = busy;
    stopping_ = busy && stopping;
    emit busy_changed();
}

void ServerFlows::operation_failed(const char* name, const char* title_key, const QString& message) {
    set_busy(false);
    emit line(tr_text("main.log_error", {{"text", message.toStdString()}}));
    warn(name, title_key, message);
    emit refresh_wanted();
}

// A finished start ends the busy look, unless a stop (or a leave) took over
// meanwhile.
void ServerFlows::end_busy_unless_stopping() {
    if (!(busy_ && stopping_)) set_busy(false);
}

// ---- Opening: prepare and start ----

void ServerFlows::open() {
    prepare_server();
    run_provisioning();
}

void ServerFlows::prepare_server() {
    // Without rights nothing on this machine is touched, and the backend is
    // never asked to make it the account's server.
    if (!rights_) {
        emit line(tr_text("main.noadmin_title") + ": " +
                  tr_text("main.noadmin_text", {{"hint", shell::platform_utils::elevation_hint()}}).simplified());
        return;
    }
    integration::steps::Prepared prepared = integration::steps::prepare_server(*wg_);
    log_lines(main_workers::to_qt(prepared.lines));
    if (prepared.start) start_server();
}

void ServerFlows::start_server() {
    if (start_task_ || !rights_) return;
    set_busy(true, false);
    auto wg = wg_;
    run_task(
        start_task_, lines_of_call([wg] { return integration::steps::start_server(*wg); }),
        [this](const ojson& result) {
            log_lines(lines_of(result));
            // The tunnel is up: the server runs. The network check (router,
            // public address, relay) can take half a minute and only adds
            // its lines, so the window does not wait for it.
            end_busy_unless_stopping();
            network_check();
            emit refresh_wanted();
        },
        [this](const QString& message) { operation_failed("startFailed", "main.cannot_start_title", message); });
}

void ServerFlows::network_check() {
    if (network_task_) return;
    emit line(tr_text("main.log_checking_network"));
    auto agent = agent_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        emit refresh_wanted();
    };
    run_task(
        network_task_, lines_of_call([agent] { return agent->recheck_network(); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_warning", {{"text", message.toStdString()}})}); });
    // Its lines are for the window: quitting does not wait for the router's or
    // the public-address lookups' time limits.
    if (network_task_) network_task_->not_needed_at_exit();
}

// ---- Stop ----

void ServerFlows::stop_server() {
    if (stop_task_ || !rights_) return;
    set_busy(true, true);
    auto wg = wg_;
    auto agent = agent_;
    ClientPtr client = client_;
    run_task(
        stop_task_, lines_of_call([wg, agent, client] { return integration::steps::stop_server(*wg, *agent, *client); }),
        [this](const ojson& result) {
            log_lines(lines_of(result));
            set_busy(false);
            emit refresh_wanted();
        },
        [this](const QString& message) { operation_failed("stopFailed", "main.cannot_stop_title", message); });
}

// ---- Provisioning ----

void ServerFlows::set_provisioning_actions(bool active) {
    configuring_ = !active;
    emit setup_actions(active);
}

void ServerFlows::run_provisioning() { start_provisioning(integration::steps::Mode::provision, false); }

void ServerFlows::start_provisioning(integration::steps::Mode mode, bool replace) {
    if (provisioning_ || !rights_) return;
    emit line(tr_text(mode == integration::steps::Mode::provision ? "main.log_requesting" : "main.log_registering"));
    set_provisioning_actions(false);
    ojson device = agent_->device_info(wg_->get_server_public_key());
    provisioning_ = new ProvisioningWorker(client_, agent_, static_cast<int>(config_.listen_port()), mode,
                                           std::move(device), replace);
    connect(provisioning_, &ProvisioningWorker::finished_ok, this, [this](const QStringList& lines) {
        provisioning_ = nullptr;
        log_lines(lines);
        set_provisioning_actions(true);
        bool stood_down = not_server_;
        set_not_server(false);
        emit refresh_wanted();
        if (wg_->is_running())
            network_check();
        else if (stood_down && wg_->is_installed() && wg_->server_config_exists())
            // Stopped when the user first declined: this machine serves now.
            start_server();
    });
    connect(provisioning_, &ProvisioningWorker::failed, this, [this](const QString& message) {
        provisioning_ = nullptr;
        emit line(tr_text("main.log_error", {{"text", message.toStdString()}}));
        set_provisioning_actions(true);
        warn("connectFailed", "main.cannot_connect_title", message);
        emit refresh_wanted();
    });
    connect(provisioning_, &ProvisioningWorker::needs_decision, this, [this](const ojson& record) {
        provisioning_ = nullptr;
        decide(record);
    });
    workers::start(provisioning_.data());
}

void ServerFlows::decide(const ojson& record) {
    set_provisioning_actions(true);
    integration::steps::Decision d = integration::steps::decision(record);
    emit line(QString::fromStdString(d.log));
    QString cancelled = QString::fromStdString(d.cancelled);
    const bool replace = d.move;
    FlowDialog ask;
    ask.kind = d.move ? FlowDialog::Kind::confirm : FlowDialog::Kind::yes_no;
    ask.name = d.move ? "moveQuestion" : "registerQuestion";
    ask.title = QString::fromStdString(d.title);
    ask.text = QString::fromStdString(d.text);
    ask.info = QString::fromStdString(d.info);
    ask.accept = QString::fromStdString(d.accept);
    ask.cancel = QString::fromStdString(d.cancel);
    ask.answered = [this, replace, cancelled](bool yes) {
        if (yes) {
            start_provisioning(integration::steps::Mode::register_here, replace);
        } else {
            emit line(cancelled);
            stand_down();
        }
    };
    emit dialog(ask);
}

void ServerFlows::set_not_server(bool on) {
    if (not_server_ == on) return;
    not_server_ = on;
    emit facts_changed();
    if (!on) emit refresh_wanted();
}

void ServerFlows::stand_down() {
    set_not_server(true);
    if (stop_task_) return;
    auto wg = wg_;
    auto finish = [this](const QStringList& lines) {
        log_lines(lines);
        emit refresh_wanted();
    };
    run_task(
        stop_task_, lines_of_call([wg] { return integration::steps::stand_down(*wg); }),
        [finish](const ojson& result) { finish(lines_of(result)); },
        [finish](const QString& message) { finish({tr_text("main.log_error", {{"text", message.toStdString()}})}); });
}

// ---- Replaced by another machine ----

void ServerFlows::on_replaced(const QString& device_id) {
    if (!rights_) return;
    log_lines(main_workers::to_qt(integration::steps::replaced(*wg_, device_id.toStdString())));
    emit refresh_wanted();
}

}  // namespace ovrin::ui
