#include "lib/desktop_world.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "lib/peers.h"

namespace ovrin::testing {

namespace {

// Xvfb with -displayfd writes its display number to the pipe once it is ready.
int start_xvfb(const fs::path& log, std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        int e = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(e, 1);
        ::dup2(e, 2);
        std::string fd = std::to_string(fds[1]);
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                "1280x1024x24", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        stop_process(pid);
        throw std::runtime_error("Xvfb did not start: " + read_file(log));
    }
    display = ":" + number;
    return pid;
}

}  // namespace

DesktopWorld::DesktopWorld() {
    xvfb_ = start_xvfb(dir_ / "xvfb.log", display_);
    env_ = std::make_unique<ScopedEnv>("DISPLAY", display_.c_str());
    // The tray host takes the tray selection shortly after it starts; window
    // tests wait for the tray before they rely on it.
    tray_ = spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                   "24", "--SetDockType", "true"},
                  dir_ / "trayer.out", dir_ / "trayer.err");
}

DesktopWorld::~DesktopWorld() {
    stop_process(tray_);
    stop_process(xvfb_);
}

}  // namespace ovrin::testing
