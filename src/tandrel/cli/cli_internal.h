// Pieces shared by the files of the `ovrin` command (cli*.cpp, cli/ovrin/*.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>

#include "tandrel/cli/cli.h"
#include "tandrel/cli/options.h"

namespace ovrin::tandrel::cli::detail {

using options::display_width;
using options::pad;
const ojson& member(const ojson& obj, const char* key);  // an empty object when absent
bool non_empty_list(const ojson& obj, const char* key);

bool check_root(const std::string& action, Context& ctx);
std::string read_line(std::istream& in);  // without its CR/LF
int not_in_this_build(const std::string& what, Context& ctx);
AccountLinkFactory& account_link_factory();

// The age of a handshake, as the status shows it ("now", "5 min ago", "never").
std::string _hace(const ojson& last_handshake, double now);

}  // namespace ovrin::tandrel::cli::detail
