// posix_spawnp with the inherited descriptors, then waitpid.
#ifndef _WIN32

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>

#include "base/process_attached.h"

extern char** environ;

namespace ovrin::base {

int run_attached(const std::vector<std::string>& argv) {
    if (argv.empty()) return 127;
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::cout.flush();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return 127;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + WTERMSIG(st);
}

}  // namespace ovrin::base

#endif
