// The command lines of the headless programs (`ovrin` and its sub-commands,
// `ovrin-setup`, `notify`, `upnp`, `DDNS`): one table per program gives its
// usage line, its help text with each option's default, and its parser, and
// prints its mistakes as these programs always have ("usage: ...", then
// "<prog>: error: ..." and status 2).
//
// The programs grew their parsers apart before they shared this table, and
// scripts and users know each one's small habits (whether "-n50" is "-n 50",
// whether an unknown word is reported at once, how a long help line wraps):
// a table's Dialect keeps them.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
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
    std::vector<std::string> flags;  // "-uc", "--upnp_conf": the first one in the usage line
    Takes takes = Takes::Nothing;
    std::string metavar;        // for options with a value
    std::string help;           // empty: the help lists the option alone
    std::string shown_default;  // "(default: ...)" after the help; empty: none
    std::optional<std::string> initial = std::nullopt;  // its value when not given

    // The name it is read by: its first long flag without dashes, else its last flag's.
    std::string name() const;
};

struct Positional {
    std::string name;  // in the usage line and as the name it is read by
    std::string help;
};

// A program's habits on its command line; the defaults are those of `upnp` and `DDNS`.
struct Dialect {
    enum class Help {
        Flag,             // -h is noted and the rest is read on (its mistakes still count)
        Stops,            // -h ends the reading: help, whatever came before or after
        SilencesUnknown,  // as Flag, but unknown words are then not a mistake
    };
    enum class Naming {
        AllFlags,   // "argument -d/--DDNS: ..."
        LastFlag,   // "argument --token: ..."
        UsageForm,  // "argument -n LINES: ...", as the usage line shows it
    };
    enum class Wrap {
        Fixed,    // help texts wrapped to 78 columns
        Columns,  // help texts and the usage line wrapped to $COLUMNS - 2 (78 without it)
        None,     // one line each, however long
    };

    bool attached_values = false;     // "-n50" is "-n 50", "-yy" is "-y" given "y"
    bool dash_values = false;         // a value may look like an option ("-t -e": "-e" is -t's value)
    bool double_dash = false;         // after "--" every word is a positional (no sub-commands)
    bool help_with_value = true;      // "--help=x" asks for help too
    bool first_unknown_fails = false;  // an unknown word is reported at once, else all of them at the end
    bool plain_quotes = false;        // an ignored value shown in bare quotes, not escaped
    Help help = Help::Flag;
    Naming naming = Naming::AllFlags;
    Wrap wrap = Wrap::Fixed;
    std::string help_line = "show this help message and exit";
};

struct Command {
    std::string prog;  // "upnp"; a sub-command's is "ovrin logs"
    std::string description;
    std::vector<Option> options;  // -h/--help comes first by itself
    std::vector<Positional> positionals = {};
    // A command with sub-commands reads its own options up to the first word,
    // which names the sub-command: parse() leaves it and what follows in `rest`
    // for parse_command().
    std::vector<Command> commands = {};
    bool listed = true;  // in its parent's usage and help
    Dialect dialect = {};

    // The word that names a sub-command: its prog's last word.
    std::string name() const;
};

struct Parsed {
    const Command* command = nullptr;  // the command these are of
    bool help = false;
    std::set<std::string> given;                               // names of the options given
    std::map<std::string, std::optional<std::string>> values;  // name -> value (absent: left out)
    std::vector<std::string> rest;                             // from the sub-command's name on

    bool has(const std::string& name) const { return given.count(name) != 0; }
    // The value given (or the option's initial one, or a positional's word), when there is one.
    std::optional<std::string> value(const std::string& name) const;
};

// Thrown for a command line the table does not allow; what() is the message
// after "error: ". `where` is the (sub-)command whose usage goes with it.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, const Command* where = nullptr)
        : std::runtime_error(message), where_(where) {}
    const Command* where() const { return where_; }

private:
    const Command* where_;
};

// Column layout, for help texts and the tables other command-line output shows.
size_t display_width(const std::string& s);  // in characters (UTF-8)
std::string pad(const std::string& s, size_t width);

std::string usage(const Command& cmd);
std::string help(const Command& cmd);
// The words after the program's name (or, for parse_command, from the
// sub-command's name on). Throws UsageError.
Parsed parse(const Command& cmd, const std::vector<std::string>& args);
Parsed parse(const Command& cmd, int argc, char** argv);
Parsed parse_command(const Command& parent, const std::vector<std::string>& rest);
// Prints the usage line and "<prog>: error: <message>" on `err` (standard error
// by default), for the command the error names, else `cmd`; status 2.
int usage_failure(const Command& cmd, const UsageError& e);
int usage_failure(const Command& cmd, const UsageError& e, std::ostream& err);

}  // namespace ovrin::tandrel::options
