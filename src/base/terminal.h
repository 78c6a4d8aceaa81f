// What the standard output is: a terminal or not, whether it shows UTF-8, and
// how wide it is.
#pragma once

#include <optional>
#include <string>

namespace ovrin::base {

bool stdout_is_terminal();

// Whether text written to the standard output is shown as UTF-8 (the locale's
// character set, or the console's output code page). Sets the C library's
// character type locale from the environment on POSIX systems.
bool stdout_shows_utf8();

// The terminal's width in columns; nullopt when the output is no terminal.
std::optional<int> stdout_columns();

// Shows the prompt on the process's terminal and reads one line from it with
// echo off (a password); nullopt without a terminal or at its end.
std::optional<std::string> read_hidden_line(const std::string& prompt);

}  // namespace ovrin::base
