// The server workflows' workers. A task runs one function on its own thread and
// reports what it answered, or the error's message; the provisioning worker
// asks the backend whether this machine serves the account (or registers it)
// and starts the agent, or comes back with the backend's record when the user
// has to decide. Results reach the window thread through signals; each worker
// deletes itself when done (workers::start), so flows closed meanwhile
// simply miss the answer, while the controller and the manager it used live
// on through the worker's own references.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "integration/server_steps.h"
#include "ui/workers.h"

namespace ovrin::integration {
class AgentController;
}

namespace ovrin::ui {
namespace steps = integration::steps;
}

namespace ovrin::ui::main_workers {

// Lines as the activity log takes them, and back.
QStringList to_qt(const steps::Lines& lines);
ojson to_json(const steps::Lines& lines);
QStringList lines_of(const ojson& result);
// A sequence's activity lines as a task answers them.
std::function<ojson()> lines_of_call(std::function<steps::Lines()> fn);

class Task : public workers::Worker {
    Q_OBJECT
public:
    explicit Task(std::function<ojson()> fn, QObject* parent = nullptr);

signals:
    void done(const ovrin::ui::ojson& result);
    void failed(const QString& text);

protected:
    void run() override;

private:
    std::function<ojson()> fn_;
};

class ProvisioningWorker : public workers::Worker {
    Q_OBJECT
public:
    ProvisioningWorker(ClientPtr client, std::shared_ptr<integration::AgentController> agent, int vpn_port,
                       steps::Mode mode, ojson device, bool replace, QObject* parent = nullptr);

    steps::Mode mode() const { return mode_; }
    bool replace() const { return replace_; }

signals:
    void finished_ok(const QStringList& lines);
    void needs_decision(const ovrin::ui::ojson& record);
    void failed(const QString& text);

protected:
    void run() override;

private:
    ClientPtr client_;
    std::shared_ptr<integration::AgentController> agent_;
    int vpn_port_;
    steps::Mode mode_;
    ojson device_;
    bool replace_;
};

}  // namespace ovrin::ui::main_workers
