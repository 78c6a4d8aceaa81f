// Small Python peers (a scriptable router, public-IP echo services) started on
// loopback for the life of a test.
#pragma once

#include "lib/testutil.h"

#include <csignal>
#include <string>
#include <vector>

namespace ovrin::testing {

class PyServer {
public:
    // Runs tests/integration/tools/<script> with --port-file and `args`; waits for its port.
    PyServer(const std::string& script, std::vector<std::string> args);
    ~PyServer();
    PyServer(const PyServer&) = delete;
    PyServer& operator=(const PyServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "") const;
    void kill();

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

// A port on loopback on which nothing listens.
int closed_port();

}  // namespace ovrin::testing
