// The real runner on POSIX systems: posix_spawn into its own process group,
// one poll loop over the three pipes.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/process.h"
#include "base/process_spawn.h"

extern char** environ;

namespace ovrin::base {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + std::strerror(errno));
    r.fd = p[0];
    w.fd = p[1];
}

// A tool may end, or close its standard input, before it has read everything we
// give it; the write then raises SIGPIPE, which would end this whole process.
// The signal is blocked on this thread while we feed the tool, and one raised
// meanwhile is taken off the thread before the old mask comes back. The child
// gets its own mask from posix_spawn.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            timespec zero{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

std::vector<std::string> build_env(const Command& cmd) {
    std::vector<std::string> inherited;
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
    return merge_environment(inherited, cmd, EnvNames::CaseSensitive);
}

}  // namespace

std::string which(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
            return full;
        start = end + 1;
    }
    return {};
}

namespace {

// A spawned tool between start and wait: its pipes, what is left of its input,
// and its deadline.
struct Spawned {
    pid_t pid = -1;
    Fd in_w, out_r, err_r;
    std::string input;
    size_t written = 0;
    std::chrono::steady_clock::time_point deadline;
    RunResult res;
};

// Hands over as much of the input as the pipe takes without blocking; closes
// the pipe once everything is written or the tool stopped reading.
void feed(Spawned& s) {
    while (s.in_w.fd >= 0 && s.written < s.input.size()) {
        ssize_t w = ::write(s.in_w.fd, s.input.data() + s.written, s.input.size() - s.written);
        if (w > 0) {
            s.written += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) return;
        s.in_w.reset();
    }
    s.in_w.reset();
}

void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::shared_ptr<Spawned> spawn(const Command& cmd) {
    if (cmd.argv.empty()) throw ProcessError("empty command line");

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    make_pipe(in_r, in_w);
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out can end the tool and everything it started.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The tool gets its three pipes and nothing else of ours: a daemon it starts
    // (wg-quick's wireguard-go) would otherwise keep our sockets open for as long
    // as it runs, the backend channels among them after the agent has closed them.
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &def);

    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store = build_env(cmd);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw ProcessError(std::string(std::strerror(rc)) + ": '" + cmd.argv[0] + "'");
    }

    auto s = std::make_shared<Spawned>();
    s->pid = pid;
    s->deadline = std::chrono::steady_clock::now() + cmd.timeout;
    std::swap(s->in_w.fd, in_w.fd);
    std::swap(s->out_r.fd, out_r.fd);
    std::swap(s->err_r.fd, err_r.fd);
    s->input = cmd.input.value_or("");
    if (s->input.empty()) {
        s->in_w.reset();
    } else {
        ::fcntl(s->in_w.fd, F_SETFL, O_NONBLOCK);
        SigpipeBlock no_sigpipe;
        feed(*s);
    }
    return s;
}

RunResult collect(Spawned& s) {
    RunResult& res = s.res;
    SigpipeBlock no_sigpipe;
    char buf[16384];
    while (s.out_r.fd >= 0 || s.err_r.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (s.out_r.fd >= 0) fds[n++] = {s.out_r.fd, POLLIN, 0};
        if (s.err_r.fd >= 0) fds[n++] = {s.err_r.fd, POLLIN, 0};
        if (s.in_w.fd >= 0) fds[n++] = {s.in_w.fd, POLLOUT, 0};
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timed_out = true;
            break;
        }
        int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == s.in_w.fd) {
                feed(s);
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == s.out_r.fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == s.out_r.fd) s.out_r.reset();
                else s.err_r.reset();
            }
        }
    }
    s.in_w.reset();

    int status = 0;
    if (res.timed_out) {
        kill_and_reap(s.pid);
        res.code = -1;
        return std::move(res);
    }
    // Output closed: the tool has ended or handed its pipes to a child; give it
    // the rest of the time limit to exit.
    while (true) {
        pid_t w = ::waitpid(s.pid, &status, WNOHANG);
        if (w == s.pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= s.deadline) {
            kill_and_reap(s.pid);
            res.timed_out = true;
            res.code = -1;
            return std::move(res);
        }
        ::usleep(1000);
    }
    if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.code = 128 + WTERMSIG(status);
    return std::move(res);
}

}  // namespace

RunResult run_real(const Command& cmd) { return collect(*spawn(cmd)); }

StartedTool start_real(const Command& cmd) {
    std::shared_ptr<Spawned> s = spawn(cmd);
    return StartedTool([s] { return collect(*s); });
}

}  // namespace ovrin::base

#endif  // !_WIN32
