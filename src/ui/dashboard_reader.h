// Reads what the dashboard shows off the window thread: the server manager's
// checks and the agent controller's status and client rows run system tools
// (wg show, the link lookup), which must never hold up the window. One reading
// runs at a time; requests made meanwhile are served by one more reading after
// it, so a refresh asked for right after an operation always sees its outcome.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "ui/dashboard_rules.h"

namespace ovrin::integration {
class AgentController;
}
namespace ovrin::wireguard {
class BaseManager;
}

namespace ovrin::ui {

// One reading, on the calling thread. Failures read as "no": a manager that
// cannot answer is not installed, client rows that cannot be listed are none.
DashboardReading read_dashboard(wireguard::BaseManager& wg, integration::AgentController& agent);

class DashboardReader : public QObject {
    Q_OBJECT
public:
    // `read` runs on a worker; it must not touch widgets.
    explicit DashboardReader(std::function<DashboardReading()> read, QObject* parent = nullptr);

    void request();
    bool busy() const { return !running_.isNull(); }

signals:
    // On the window thread.
    void read(const ovrin::ui::DashboardReading& reading);

private:
    void begin();

    std::function<DashboardReading()> read_;
    QPointer<QObject> running_;
    bool again_ = false;
};

}  // namespace ovrin::ui
