// The option tables of the small headless commands (`upnp`, `DDNS`): one table
// gives the usage line, the help text with each option's default, and the
// parser, in the form these commands have always printed ("usage: upnp [-h]
// ...", "options:", help at column 24, "error: ..." and status 2 on a mistake).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovrin::tandrel::options {

enum class Takes {
    Nothing,     // a flag
    Value,       // exactly one value
    MaybeValue,  // a value that may be left out
};

struct Option {
    std::vector<std::string> flags;  // "-uc", "--upnp_conf"; the last one names the option
    Takes takes = Takes::Nothing;
    std::string metavar;             // for options with a value
    std::string help;
    std::string shown_default;       // "(default: ...)" after the help; empty: none
};

struct Command {
    std::string prog;
    std::string description;
    std::vector<Option> options;  // -h/--help comes first by itself
};

struct Parsed {
    bool help = false;
    std::set<std::string> given;                              // names of the options given
    std::map<std::string, std::optional<std::string>> values;  // name -> value (absent: left out)

    bool has(const std::string& name) const { return given.count(name) != 0; }
    // The value given, when one was.
    std::optional<std::string> value(const std::string& name) const;
};

// Thrown for a command line the table does not allow; what() is the message
// after "error: ".
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string usage(const Command& cmd);
std::string help(const Command& cmd);
// Throws UsageError.
Parsed parse(const Command& cmd, int argc, char** argv);
// Prints the usage line and "<prog>: error: <message>" on standard error; status 2.
int usage_failure(const Command& cmd, const UsageError& e);

}  // namespace ovrin::tandrel::options
