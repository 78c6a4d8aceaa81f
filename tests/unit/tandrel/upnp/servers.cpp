/*
 * Runs Python helper scripts as child processes and learns their port from a file in a temporary
 * folder. Construction starts the script and polls that file, so a finished object has a port for
 * url() to use. The child is ended and reaped by kill(), called directly or by the destructor.
 * Separately, a helper finds a loopback port that refuses connections.
 */
#include "servers.h"

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ovrin::testing {

PyServer::PyServer(const std::string& script, std::vector<std::string> args) {
    const std::string port_file = (dir_ / "port").string();
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(OVRIN_SOURCE_DIR) + "/tests/integration/tools/" + script,
                                     "--port-file", port_file};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must not change before the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + script);
    for (int i = 0; i < 1200 && port_ == 0; ++i) {  // a minute: a busy machine starts Python slowly
        std::ifstream in(port_file);
        if (!(in >> port_)) port_ = 0;
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) {
        // The destructor does not run when a constructor throws, so the child has to be ended
        // here.
        kill();
        throw std::runtime_error(script + " did not start");
    }
}

PyServer::~PyServer() { kill(); }

void PyServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Makes a second call do nothing, as when a test kills the server before the destructor does.
    pid_ = -1;
}

std::string PyServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one, read back with getsockname.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);  // bound but never listening, then released: connections are refused
    return ntohs(a.sin_port);
}

}  // namespace ovrin::testing
