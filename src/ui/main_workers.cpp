/*
 * Runs blocking server work and reports each run as one signal, turning exceptions into failed
 * instead of letting them leave the thread. Activity lines cross Task as a JSON array of strings,
 * packed by lines_of_call and unpacked by lines_of.
 */
#include "ui/main_workers.h"

#include <exception>

#include "shell/auth/client.h"
#include "integration/agent.h"

namespace ovrin::ui::main_workers {

QStringList to_qt(const steps::Lines& lines) {
    QStringList out;
    for (const std::string& line : lines) out << QString::fromStdString(line);
    return out;
}

ojson to_json(const steps::Lines& lines) { return ojson(lines); }

std::function<ojson()> lines_of_call(std::function<steps::Lines()> fn) {
    return [fn = std::move(fn)] { return to_json(fn()); };
}

// A result that is not an array gives an empty list, and non-string entries are skipped: ["a", 1,
// "b"] yields a and b.
QStringList lines_of(const ojson& result) {
    QStringList out;
    if (!result.is_array()) return out;
    for (const ojson& line : result)
        if (line.is_string()) out << QString::fromStdString(line.get<std::string>());
    return out;
}

Task::Task(std::function<ojson()> fn, QObject* parent) : workers::Worker(parent), fn_(std::move(fn)) {}

void Task::run() {
    ojson result;
    try {
        // An empty fn_ throws std::bad_function_call here, which ends in failed too.
        result = fn_();
    } catch (const std::exception& e) {
        emit failed(QString::fromStdString(e.what()));
        return;
    } catch (...) {
        emit failed(QStringLiteral("?"));
        return;
    }
    emit done(result);
}

ProvisioningWorker::ProvisioningWorker(ClientPtr client, std::shared_ptr<integration::AgentController> agent,
                                       int vpn_port, steps::Mode mode, ojson device, bool replace, QObject* parent)
    : workers::Worker(parent),
      client_(std::move(client)),
      agent_(std::move(agent)),
      vpn_port_(vpn_port),
      mode_(mode),
      device_(std::move(device)),
      replace_(replace) {}

void ProvisioningWorker::run() {
    steps::Provisioned out;
    try {
        out = steps::provision(*client_, *agent_, vpn_port_, mode_, device_, replace_);
    } catch (...) {
        // std::current_exception() is null outside a handler, so the text must be made here.
        emit failed(QString::fromStdString(steps::failure_text(std::current_exception())));
        return;
    }
    // With a record set, out.lines is not emitted.
    if (out.record)
        emit needs_decision(*out.record);
    else
        emit finished_ok(to_qt(out.lines));
}

}  // namespace ovrin::ui::main_workers
