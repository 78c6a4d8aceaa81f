// The `upnp` command: maps the ports of the port file once (--once) or keeps
// renewing them in the foreground until interrupted.
#pragma once

#include <string>
#include <vector>

namespace ovrin::tandrel::upnp {

int main_cli(int argc, char** argv);

// The apply result line that --once prints: JSON on one line, ", " and ": "
// separators, non-ASCII characters as they are.
struct ApplyResult;
std::string result_line(const ApplyResult& result);

}  // namespace ovrin::tandrel::upnp
