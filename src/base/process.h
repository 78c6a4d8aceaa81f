// Running external tools: argv only (never a shell), output captured as text,
// exit code returned, a time limit, optional text on standard input.
// Every module goes through run() or start(), so tests can swap the runner and
// script the answers of tools that do not exist on this machine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin::base {

struct Command {
    std::vector<std::string> argv;
    std::optional<std::string> input;                // written to standard input, then closed
    std::chrono::milliseconds timeout{60'000};
    std::map<std::string, std::string> env;          // added to (or replacing in) the inherited environment
    std::vector<std::string> unset_env;              // removed from the inherited environment
    std::string cwd;                                 // empty: the current directory
};

struct RunResult {
    int code = -1;           // exit status; 128+N after signal N (POSIX); -1 after a time-out
    std::string out;
    std::string err;
    bool timed_out = false;

    bool ok() const { return code == 0 && !timed_out; }
};

// The tool could not be started at all (not found, not executable).
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Runner = std::function<RunResult(const Command&)>;

// Runs through the current runner (the real one unless a test installed another).
RunResult run(const Command& cmd);
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A tool that was started and whose result is collected later, so the caller
// can do other work while it runs. wait() hands over the result, as run() would
// have given it; it can be called once. An object dropped without wait() still
// waits for its tool (within the time limit), reading and discarding its
// output, so no tool is left behind.
class StartedTool {
public:
    StartedTool() = default;
    // A tool whose result is already known (a test runner's answer).
    static StartedTool finished(RunResult result);
    // A tool that `finish` waits for and collects.
    explicit StartedTool(std::function<RunResult()> finish) : finish_(std::move(finish)) {}
    StartedTool(StartedTool&& other) noexcept { *this = std::move(other); }
    StartedTool& operator=(StartedTool&& other) noexcept;
    StartedTool(const StartedTool&) = delete;
    StartedTool& operator=(const StartedTool&) = delete;
    ~StartedTool();

    bool valid() const { return finish_ || result_; }
    RunResult wait();

private:
    void drop() noexcept;

    std::function<RunResult()> finish_;
    std::optional<RunResult> result_;
};

// Starts a tool through the current runner and returns while it runs. A runner
// installed with set_runner() answers here, at the start, and wait() hands its
// answer over. Throws ProcessError when the tool cannot be started.
StartedTool start(const Command& cmd);

// The real runner: spawns the program (looked up on PATH when the name has no
// slash; on Windows as a .exe or .com there too, and without a console window).
// Windows tools' output is turned into UTF-8 with "\n" line ends.
RunResult run_real(const Command& cmd);
// The same, returning once the tool is started and its input handed over as far
// as the pipe takes it (on Windows a thread of ours feeds and reads it meanwhile).
StartedTool start_real(const Command& cmd);

// Installs a runner for the whole process; returns the previous one. An empty
// runner restores the real one.
Runner set_runner(Runner runner);

// Test seam: answers commands from a table of argv prefixes and records every
// command line it was asked to run. Unmatched commands fail as "not found"
// unless a fallback is set.
class ScriptedRunner {
public:
    using Handler = std::function<RunResult(const Command&)>;

    ScriptedRunner();
    ~ScriptedRunner();
    ScriptedRunner(const ScriptedRunner&) = delete;
    ScriptedRunner& operator=(const ScriptedRunner&) = delete;

    // Later rules win over earlier ones with the same or a shorter prefix.
    void on(std::vector<std::string> prefix, RunResult answer);
    void on(std::vector<std::string> prefix, Handler handler);
    void fallback(Handler handler);        // e.g. run_real for everything unscripted

    std::vector<std::vector<std::string>> calls() const;
    std::vector<Command> commands() const;
    void clear_calls();

private:
    RunResult answer(const Command& cmd);

    struct Rule {
        std::vector<std::string> prefix;
        Handler handler;
    };
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    Handler fallback_;
    std::vector<Command> calls_;
    Runner previous_;
};

// Looks a program up on PATH; empty when not found.
std::string which(const std::string& name);

}  // namespace ovrin::base
