// Cold start of `ovrin status --quick` on a linked machine: a fresh process each
// time, output thrown away. Prints the median and the slowest of the runs.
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

// POSIX leaves this variable for the program to declare; passing it to posix_spawn gives each run
// the caller's environment.
extern char** environ;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    // Resolved from the running binary, not the working directory: /b/bench/ovrin_status leads to
    // /b/bin/ovrin.
    fs::path ovrin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ovrin";
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ovrin-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "ovrin");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first child reads it.
    std::ofstream(dir / "config.yaml") << "data_dir: " << (dir / "ovrin").string() << "\nnetwork:\n  probe_host: 127.0.0.1\n"
                                       << "wireguard:\n  backend: native\n  server_conf: " << (dir / "wg0.conf").string()
                                       << "\n";
    std::ofstream(dir / "ovrin" / "agent.yaml") << "device_token: t\nemail: ana@example.com\nvpn_name: Casa\n";

    std::string config = (dir / "config.yaml").string();
    std::vector<std::string> args = {ovrin.string(), "--config", config, "status", "--quick"};
    std::vector<char*> cargv;
    // These pointers lead into the strings of args, so args must stay unchanged and alive until
    // the last spawn.
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The redirections are carried out in the child; this process keeps its own output for the
    // result line.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not search PATH.
        if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", cargv[0]);
            return 1;
        }
        int st = 0;
        // The wait lies inside the timed span, so a sample runs from the spawn to the child's
        // exit.
        waitpid(pid, &st, 0);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    fs::remove_all(dir);
    // Sorting puts the slowest run last and the median in the middle; with 30 runs that is index
    // 15, the upper of the two middle values.
    std::sort(ms.begin(), ms.end());
    std::printf("ovrin status --quick, cold start over %d runs: median %.1f ms, slowest %.1f ms (goal 50 ms)\n", runs,
                ms[ms.size() / 2], ms.back());
    return 0;
}
