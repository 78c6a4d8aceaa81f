// The runner seam and the scripted runner of the tests. The real runner is
// per system: process_posix.cpp, process_windows.cpp.
#include "base/process.h"

#include <algorithm>

namespace ovrin::base {

namespace {

std::mutex g_runner_mu;
Runner g_runner;

// Returns a copy, so the lock isn't held while a tool runs and a runner may itself call run() or
// set_runner().
Runner current_runner() {
    std::lock_guard lk(g_runner_mu);
    return g_runner;
}

}  // namespace

RunResult run(const Command& cmd) {
    Runner r = current_runner();
    return r ? r(cmd) : run_real(cmd);
}

// An installed runner does its whole work inside this call; only the real one leaves something
// running.
StartedTool start(const Command& cmd) {
    Runner r = current_runner();
    return r ? StartedTool::finished(r(cmd)) : start_real(cmd);
}

StartedTool StartedTool::finished(RunResult result) {
    StartedTool t;
    t.result_ = std::move(result);
    return t;
}

StartedTool& StartedTool::operator=(StartedTool&& other) noexcept {
    if (this != &other) {
        // Settles the tool this object already held, so an assignment may block until that tool
        // ends.
        drop();
        finish_ = std::move(other.finish_);
        result_ = std::move(other.result_);
        // A moved-from std::function has an unspecified value and a moved-from optional still
        // counts as filled; clearing both makes valid() false on the source.
        other.finish_ = nullptr;
        other.result_.reset();
    }
    return *this;
}

StartedTool::~StartedTool() { drop(); }

// Runs from the destructor and from move assignment, so exceptions from collecting the result are
// swallowed.
void StartedTool::drop() noexcept {
    auto finish = std::move(finish_);
    finish_ = nullptr;
    result_.reset();
    if (!finish) return;
    try {
        finish();
    } catch (...) {
    }
}

RunResult StartedTool::wait() {
    if (finish_) {
        auto finish = std::move(finish_);
        // Cleared before the call, so if finish() throws, the destructor doesn't collect the same
        // tool again.
        finish_ = nullptr;
        return finish();
    }
    if (!result_) throw ProcessError("no tool was started, or its result was already taken");
    RunResult r = std::move(*result_);
    result_.reset();
    return r;
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    Command c;
    c.argv = std::move(argv);
    c.timeout = timeout;
    return run(c);
}

Runner set_runner(Runner runner) {
    std::lock_guard lk(g_runner_mu);
    Runner prev = std::move(g_runner);
    g_runner = std::move(runner);
    return prev;
}

// The installed runner points at this object, so it must outlive every run() that goes through it.
ScriptedRunner::ScriptedRunner() {
    previous_ = set_runner([this](const Command& c) { return answer(c); });
}

// Puts back the runner found at construction; nested scripted runners must therefore end in
// reverse order of creation.
ScriptedRunner::~ScriptedRunner() { set_runner(std::move(previous_)); }

void ScriptedRunner::on(std::vector<std::string> prefix, RunResult res) {
    on(std::move(prefix), [res](const Command&) { return res; });
}

void ScriptedRunner::on(std::vector<std::string> prefix, Handler handler) {
    std::lock_guard lk(mu_);
    rules_.push_back({std::move(prefix), std::move(handler)});
}

void ScriptedRunner::fallback(Handler handler) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(handler);
}

std::vector<std::vector<std::string>> ScriptedRunner::calls() const {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.argv);
    return out;
}

std::vector<Command> ScriptedRunner::commands() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void ScriptedRunner::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

RunResult ScriptedRunner::answer(const Command& cmd) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        // Recorded before matching, so calls() also lists commands that then fail as not found.
        calls_.push_back(cmd);
        size_t best = 0;
        bool found = false;
        for (const auto& rule : rules_) {
            if (rule.prefix.size() > cmd.argv.size()) continue;
            if (!std::equal(rule.prefix.begin(), rule.prefix.end(), cmd.argv.begin())) continue;
            // The longest matching prefix wins, and `>=` lets a later rule beat an equal one: for
            // `ip addr show`, a rule for `ip addr` (2) beats one for `ip` (1) in either order. An
            // empty prefix matches every command.
            if (!found || rule.prefix.size() >= best) {
                best = rule.prefix.size();
                h = rule.handler;
                found = true;
            }
        }
        if (!found) h = fallback_;
    }
    if (!h) throw ProcessError("No such file or directory: '" + (cmd.argv.empty() ? "" : cmd.argv[0]) + "'");
    // The handler is a copy called outside the lock, so it may add rules or run further commands.
    return h(cmd);
}

}  // namespace ovrin::base
