// Runs a program on this process's own terminal: it reads and writes the
// terminal directly (nothing captured), and the caller waits for it. For
// commands that hand the terminal to a tool, such as following a log.
#pragma once

#include <string>
#include <vector>

namespace ovrin::base {

// The program's exit status (128 + the signal when a signal ended it); 127 when
// it cannot be started.
int run_attached(const std::vector<std::string>& argv);

}  // namespace ovrin::base
