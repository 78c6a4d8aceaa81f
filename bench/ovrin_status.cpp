// Cold start of `ovrin status --quick` on a linked machine: a fresh process each
// time, output thrown away. Prints the median and the slowest of the runs, with
// no clients, 250 and 5000 (the interface down: they are listed from clients.json).
//   bench_ovrin_status [RUNS] [CLIENTS]: only that many clients
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "served_clients.h"

// Times a separate program from spawn to exit and prints the figures for each client count. main
// finds the program relative to its own executable and calls measure for each count. measure
// writes a throwaway configuration under /tmp, has run_once_ms start the same command line again
// and again, one process at a time, and deletes the folder before it sorts and prints the times.
// The child gets this process's environment through environ.
extern char** environ;
namespace fs = std::filesystem;

namespace {

double run_once_ms(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
    // posix_spawn wants writable char pointers, so cargv points into this copy, which must stay
    // alive and unresized until the spawn. Both are built before the clock starts and so cost
    // nothing in the figure.
    std::vector<std::string> copy = args;
    std::vector<char*> cargv;
    for (auto& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, cargv[0], fa, nullptr, cargv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", cargv[0]);
        std::exit(1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void measure(const fs::path& ovrin, int runs, int clients) {
    char tmpl[] = "/tmp/ovrin-bench-XXXXXX";
    // mkdtemp replaces the X's in place, which is why tmpl is an array and not a pointer to a
    // literal.
    fs::path dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "ovrin");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a child reads it.
    std::ofstream(dir / "config.yaml") << "data_dir: " << (dir / "ovrin").string() << "\nnetwork:\n  probe_host: 127.0.0.1\n"
                                       << "wireguard:\n  backend: native\n  interface: wgbenchst\n  server_conf: "
                                       << (dir / "wg0.conf").string() << "\n  configs_dir: " << (dir / "clients").string()
                                       << "\n";
    std::ofstream(dir / "ovrin" / "agent.yaml") << "device_token: t\nemail: ana@example.com\nvpn_name: Casa\n";
    if (clients > 0) ovrin::bench::write_served_clients(dir / "wg0.conf", dir / "clients", clients);

    std::vector<std::string> args = {ovrin.string(), "--config", (dir / "config.yaml").string(), "status", "--quick"};
    // These redirections happen in the child only; this program's own stdout stays free for the
    // results.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(run_once_ms(args, &fa));
    posix_spawn_file_actions_destroy(&fa);
    fs::remove_all(dir);
    std::sort(ms.begin(), ms.end());
    // With 30 sorted runs the median is ms[15], the upper of the two middle values.
    std::printf("ovrin status --quick, %d clients, cold start over %d runs: median %.1f ms, slowest %.1f ms "
                "(goal 50 ms; 30 ms at 5000 clients)\n",
                clients, runs, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    // Two levels up from the executable, then bin/ovrin: /b/bench/prog gives /b/bin/ovrin.
    fs::path ovrin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ovrin";
    if (argc > 2) {
        measure(ovrin, runs, std::atoi(argv[2]));
        return 0;
    }
    for (int clients : {0, 250, 5000}) measure(ovrin, runs, clients);
    return 0;
}
