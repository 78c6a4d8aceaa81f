// Backend calls never run on the window thread: each runs on a worker thread
// of its own and reports back through signals, which Qt delivers on the
// window thread. A worker deletes itself once finished, so a window that is
// closed while its worker runs simply misses the answer.
#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace ovrin::auth {
class AuthClient;
}

namespace ovrin::ui {

using ojson = nlohmann::ordered_json;
// The signed-in account client, shared by the windows and their workers.
using ClientPtr = std::shared_ptr<auth::AuthClient>;
using TaskResult = std::optional<ojson>;

namespace workers {

// A worker thread that wait_all() knows about from construction to destruction.
class Worker : public QThread {
public:
    explicit Worker(QObject* parent = nullptr);
    ~Worker() override;
    // A worker whose answer nobody needs once the program ends (a reading, a
    // check of the network) does not hold the end up; before it starts.
    void not_needed_at_exit();
};

// A sign-in or session resume: a call that answers a record, or fails with a
// message ready for the user (the account client's own, or "unexpected error").
class AuthWorker : public Worker {
    Q_OBJECT
public:
    explicit AuthWorker(std::function<ojson()> call, QObject* parent = nullptr);

signals:
    void success(const ovrin::ui::ojson& record);
    void failure(const QString& message);

protected:
    void run() override;

private:
    std::function<ojson()> call_;
};

// One function without arguments; done() carries its result, or nothing when it raised.
class Task : public Worker {
    Q_OBJECT
public:
    explicit Task(std::function<ojson()> fn, QObject* parent = nullptr);

signals:
    void done(const ovrin::ui::TaskResult& result);

protected:
    void run() override;

private:
    std::function<ojson()> fn_;
};

// Starts `worker` and has it deleted when it has finished.
template <class W>
W* start(W* worker) {
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    return worker;
}

// At program end: waits up to `ms` for every worker still running that is
// needed at exit, so none is cut off half-way through a backend call or a
// write. False when some of those are still busy.
bool wait_all(int ms);

// Whether any worker at all, needed at exit or not, is still running.
bool any_running();

}  // namespace workers
}  // namespace ovrin::ui

Q_DECLARE_METATYPE(ovrin::ui::ojson)
Q_DECLARE_METATYPE(ovrin::ui::TaskResult)
Q_DECLARE_METATYPE(ovrin::ui::ClientPtr)
