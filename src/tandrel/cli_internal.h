// Pieces shared by the files of the `ovrin` command.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <map>
#include <string>

#include "tandrel/cli.h"

namespace ovrin::tandrel::cli::detail {

using Args = std::map<std::string, std::string>;  // option name -> value ("1" for flags)

size_t display_width(const std::string& s);  // in characters
std::string pad(const std::string& s, size_t width);
const ojson& member(const ojson& obj, const char* key);  // an empty object when absent
bool non_empty_list(const ojson& obj, const char* key);

bool check_root(const std::string& action, Context& ctx);
// systemctl disable --now over the server's units; its answer is not looked at.
void units_off(const Settings& s);
std::string read_line(std::istream& in);  // without its CR/LF
int not_in_this_build(const std::string& what, Context& ctx);
AccountLinkFactory& account_link_factory();

int status_command(const Settings& s, const Args& args, Context& ctx, const StatusSources& sources);
int unlink_command(const Settings& s, const Args& args, Context& ctx);

}  // namespace ovrin::tandrel::cli::detail
