#include "ui/dashboard_reader.h"

#include "base/log.h"
#include "integration/agent.h"
#include "ui/workers.h"
#include "wireguard/base.h"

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
    ReadingThread(std::shared_ptr<wireguard::BaseManager> wg, std::shared_ptr<integration::AgentController> agent)
        : wg_(std::move(wg)), agent_(std::move(agent)) {}
    DashboardReading reading;

protected:
    void run() override { reading = read_dashboard(*wg_, *agent_); }

private:
    std::shared_ptr<wireguard::BaseManager> wg_;
    std::shared_ptr<integration::AgentController> agent_;
};

}  // namespace

DashboardReading read_dashboard(wireguard::BaseManager& wg, integration::AgentController& agent) {
    DashboardReading r;
    r.installed = answer([&] { return wg.is_installed(); });
    r.running = r.installed && answer([&] { return wg.is_running(); });
    r.config_exists = answer([&] { return wg.server_config_exists(); });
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

DashboardReader::DashboardReader(std::shared_ptr<wireguard::BaseManager> wg,
                                 std::shared_ptr<integration::AgentController> agent, QObject* parent)
    : QObject(parent), wg_(std::move(wg)), agent_(std::move(agent)) {}

void DashboardReader::request() {
    if (running_) {
        again_ = true;
        return;
    }
    begin();
}

void DashboardReader::begin() {
    again_ = false;
    auto* thread = new ReadingThread(wg_, agent_);
    running_ = thread;
    // Connected before workers::start, so the reading is taken before the thread is deleted.
    connect(thread, &QThread::finished, this, [this, thread] {
        DashboardReading reading = std::move(thread->reading);
        running_.clear();
        if (again_) begin();
        emit read(reading);
    });
    workers::start(thread);
}

}  // namespace ovrin::ui
