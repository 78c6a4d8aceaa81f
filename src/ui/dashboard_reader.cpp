/*
 * Gathers a dashboard reading on a worker thread and delivers it on the window thread.
 * read_dashboard() guards its questions separately, so one failing check leaves the other answers
 * standing. DashboardReader runs one worker at a time: request() starts it or sets a flag, and the
 * finished handler emits the result and begins another round if the flag was set.
 */
#include "ui/dashboard_reader.h"

#include "base/log.h"
#include "integration/agent.h"
#include "ui/workers.h"
#include "shell/wireguard/base.h"

namespace ovrin::ui {

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

template <class F>
bool answer(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        log()->debug("lectura del servidor fallida: {}", e.what());
        return false;
    }
}

// The worker: the reading stays in the thread object until the window takes it.
class ReadingThread : public workers::Worker {
public:
    explicit ReadingThread(std::function<DashboardReading()> read) : read_(std::move(read)) { not_needed_at_exit(); }
    DashboardReading reading;

protected:
    void run() override { reading = read_(); }

private:
    std::function<DashboardReading()> read_;
};

}  // namespace

DashboardReading read_dashboard(wireguard::BaseManager& wg, integration::AgentController& agent) {
    DashboardReading r;
    r.installed = answer([&] { return wg.is_installed(); });
    // Without an installation the manager is not asked whether it runs.
    r.running = r.installed && answer([&] { return wg.is_running(); });
    r.config_exists = answer([&] { return wg.server_config_exists(); });
    // A check that throws gives false, so a failed lookup reads as unlinked.
    r.unlinked = !answer([&] { return agent.serves_here(); });
    try {
        r.status = agent.status();
    } catch (const std::exception& e) {
        log()->warn("no se pudo leer el estado del agente: {}", e.what());
    }
    try {
        r.clients = agent.clients();
    } catch (const std::exception& e) {
        log()->debug("no se pudo listar los clientes: {}", e.what());
        r.clients.clear();
    }
    return r;
}

DashboardReader::DashboardReader(std::function<DashboardReading()> read, QObject* parent)
    : QObject(parent), read_(std::move(read)) {}

void DashboardReader::request() {
    if (running_) {
        again_ = true;
        return;
    }
    begin();
}

void DashboardReader::begin() {
    again_ = false;
    auto* thread = new ReadingThread(read_);
    running_ = thread;
    // Connected before workers::start, so the reading is taken before the thread is deleted.
    connect(thread, &QThread::finished, this, [this, thread] {
        DashboardReading reading = std::move(thread->reading);
        // Cleared before the signal, so a slot that calls request() begins a new round at once.
        // The test below then finds running_ set and does not start a second worker beside it.
        running_.clear();
        emit read(reading);
        if (again_ && !running_) begin();
    });
    workers::start(thread);
}

}  // namespace ovrin::ui
