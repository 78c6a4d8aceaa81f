/*
 * Runs calls on threads of their own and records the unfinished ones in two sets under one mutex.
 * A worker enters on construction and leaves when it finishes or is deleted. At program end
 * wait_all() takes the needed workers one by one from that record.
 */
#include "ui/workers.h"

#include <QDeadlineTimer>
#include <exception>
#include <mutex>
#include <set>

#include "shell/auth/client.h"
#include "ui/text.h"

namespace ovrin::ui::workers {

namespace {

// Workers constructed and not yet finished or deleted; those of them the end
// of the program need not wait for.
std::mutex live_mu;
std::set<QThread*>& live() {
    static std::set<QThread*> threads;
    return threads;
}
std::set<QThread*>& optional() {
    static std::set<QThread*> threads;
    return threads;
}

void untrack(QThread* thread) {
    std::lock_guard lock(live_mu);
    live().erase(thread);
    optional().erase(thread);
}

}  // namespace

Worker::Worker(QObject* parent) : QThread(parent) {
    {
        std::lock_guard lock(live_mu);
        live().insert(this);
    }
    // A direct connection runs this on the ending thread, so removal does not depend on the
    // owner's event loop.
    connect(this, &QThread::finished, this, [this] { untrack(this); }, Qt::DirectConnection);
}

Worker::~Worker() { untrack(this); }

void Worker::not_needed_at_exit() {
    std::lock_guard lock(live_mu);
    if (live().count(this)) optional().insert(this);
}

AuthWorker::AuthWorker(std::function<ojson()> call, QObject* parent) : Worker(parent), call_(std::move(call)) {}

void AuthWorker::run() {
    try {
        ojson record = call_();
        emit success(record);
    } catch (const auth::AuthError& e) {
        emit failure(QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        emit failure(tr_text("login.unexpected", {{"error", e}}));
    }
}

Task::Task(std::function<ojson()> fn, QObject* parent) : Worker(parent), fn_(std::move(fn)) {}

void Task::run() {
    TaskResult result;
    try {
        result = fn_();
    } catch (...) {
        result.reset();
    }
    emit done(result);
}

bool wait_all(int ms) {
    // One deadline covers all waits: of 3000 ms, a worker that takes 2000 leaves 1000 for the
    // rest.
    QDeadlineTimer deadline(ms);
    for (;;) {
        QThread* next = nullptr;
        {
            // Released before the wait below, because an ending worker needs this mutex in
            // untrack().
            std::lock_guard lock(live_mu);
            for (QThread* thread : live())
                if (!optional().count(thread)) {
                    next = thread;
                    break;
                }
            if (!next) return true;
        }
        // A worker that never started answers at once; one that ends leaves the set itself.
        if (!next->wait(deadline)) return false;
        // A worker that never started emits no finished(), and without this the loop would pick it
        // again forever.
        untrack(next);
    }
}

bool any_running() {
    std::lock_guard lock(live_mu);
    for (QThread* thread : live())
        if (thread->isRunning()) return true;
    return false;
}

}  // namespace ovrin::ui::workers
