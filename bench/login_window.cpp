// Cold start of the desktop program to its sign-in window painted, and the
// resident memory of that window once idle, on a private Xvfb display with a
// tray host as on a desktop. Each run starts a fresh ovrin-server with a fresh
// data folder (no saved session, so the sign-in window is what opens) and
// times it from the start until the window shows its teal sign-in button; the
// program then idles for three seconds and its VmRSS is read. Prints the
// median and the slowest of the runs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/desktop_world.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int WIDTH = 440, HEIGHT = 580;  // the sign-in window's fixed size
constexpr unsigned long TEAL = 0x0ea2bd;  // the sign-in button
constexpr int TEAL_PIXELS = 4000;         // well over the logo's teal, well under the button's

bool near(unsigned long pixel, unsigned long want) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((pixel >> shift) & 0xff) - int((want >> shift) & 0xff)) > 6) return false;
    return true;
}

// The mapped top-level window of the sign-in window's size, if any.
Window sign_in_window(Display* d) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width == WIDTH &&
            a.height == HEIGHT)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

bool painted(Display* d, Window w) {
    XImage* image = XGetImage(d, w, 0, 0, WIDTH, HEIGHT, AllPlanes, ZPixmap);
    if (!image) return false;
    int teal = 0;
    for (int y = 0; y < HEIGHT; y += 2)
        for (int x = 0; x < WIDTH; x += 2) teal += near(XGetPixel(image, x, y), TEAL);
    XDestroyImage(image);
    return teal * 4 >= TEAL_PIXELS;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window may vanish while we look

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// A /tmp of our own: the program's single-instance socket has a fixed path
// there, and a desktop copy running elsewhere on this machine would otherwise
// take our start as a second click on its icon.
bool private_tmp() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!private_tmp()) {
        std::perror("a private /tmp needs root");
        return 1;
    }
    fs::path built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    ovrin::testing::TempDir dir;
    // A copy of its own, so config.ini beside it keeps the data folder in the temp dir.
    fs::copy_file(built / "ovrin-server", dir / "ovrin-server");
    fs::create_directory_symlink(fs::canonical(built / "assets"), dir / "assets");
    std::string program = (dir / "ovrin-server").string();

    ovrin::testing::DesktopWorld world;
    XSetErrorHandler(ignore_errors);
    Display* d = nullptr;
    for (int i = 0; i < 200 && !(d = XOpenDisplay(nullptr)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!d) {
        std::fprintf(stderr, "cannot open the display %s\n", world.display().c_str());
        return 1;
    }
    // Unmeasured: the tray host settles, the files land in the page cache.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<double> start_ms, rss_mib;
    for (int run = 0; run <= runs; ++run) {
        fs::path data = dir / ("data-" + std::to_string(run));
        std::ofstream(dir / "config.ini") << "[agent]\ndata_dir = " << data.string() << "\n";
        char* args[] = {program.data(), nullptr};
        auto t0 = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, args[0], &fa, nullptr, args, environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", args[0]);
            return 1;
        }
        bool seen = false;
        while (Clock::now() - t0 < std::chrono::seconds(30)) {
            Window w = sign_in_window(d);
            if (w && painted(d, w)) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long kib = rss_kib(pid);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        if (!seen) {
            std::fprintf(stderr, "run %d: the sign-in window was never painted\n", run);
            return 1;
        }
        if (run == 0) continue;  // the first start warms the caches
        start_ms.push_back(ms);
        rss_mib.push_back(kib / 1024.0);
    }
    XCloseDisplay(d);
    std::printf("ovrin-server cold start to the sign-in window painted, over %d runs: median %.0f ms, slowest %.0f ms "
                "(goal 1000 ms)\n",
                runs, median(start_ms), *std::max_element(start_ms.begin(), start_ms.end()));
    std::printf("resident memory of the idle sign-in window: median %.1f MiB, largest %.1f MiB (goal 60 MiB)\n",
                median(rss_mib), *std::max_element(rss_mib.begin(), rss_mib.end()));
    return 0;
}
