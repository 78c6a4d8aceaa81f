// What a started tool receives from us besides its pipes: its environment and,
// on Windows, the single command line its runtime splits back into argv. Kept
// apart from the system calls so that both can be checked on any machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace ovrin::base {

// How environment names compare: exactly (POSIX) or without regard to ASCII
// case (Windows, where "Path" and "PATH" are one variable).
enum class EnvNames { CaseSensitive, IgnoreCase };

// The inherited "NAME=value" entries without the ones `cmd` removes or sets,
// followed by the ones it sets. With IgnoreCase the result is sorted by name
// without regard to case, the order Windows expects of an environment block;
// entries whose name starts with '=' (Windows' per-drive folders) are kept.
std::vector<std::string> merge_environment(const std::vector<std::string>& inherited, const Command& cmd,
                                           EnvNames names);

// One argument quoted so that the Microsoft C runtime (and CommandLineToArgvW)
// reads it back unchanged: left alone when it has no blank, tab, newline or
// double quote; otherwise in double quotes, with a backslash before each double
// quote and the backslashes that precede a double quote or the closing quote doubled.
// `always` puts it in double quotes even when it needs none.
std::string quote_windows_arg(std::string_view arg, bool always = false);

// The whole command line for CreateProcess. The program name follows its own
// rule (read up to the next double quote, backslashes taken as they are), so it
// is only wrapped in quotes, and one holding a double quote cannot be passed:
// ProcessError. Text is UTF-8; non-ASCII bytes pass through untouched.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace ovrin::base
