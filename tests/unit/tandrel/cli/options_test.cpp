/*
 * Checks a table-driven command-line reader: the values it returns, the wording of its errors, and
 * its usage and help text. The first tests use one flat command through run(), which goes through
 * the argc/argv form of parse(). The later ones build a program with sub-commands, where parse()
 * reads the top level and leaves the remaining words for parse_command(); outcome() folds both
 * steps into one string that a table can compare. A Dialect switches single reading or layout
 * habits, and the tests vary it to show what each switch changes.
 */
#include "tandrel/cli/options.h"

#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ovrin::tandrel::options;
using ovrin::testing::ScopedEnv;

namespace {

const Command CMD{"tool",
                  "Does a thing.",
                  {
                      {{"-d", "--DDNS"}, Takes::Nothing, "", "A flag.", "False"},
                      {{"-dc", "--DDNS_conf"}, Takes::MaybeValue, "DDNS_CONF", "A value that may be left out.", "None"},
                      {{"--interval"}, Takes::Value, "INTERVAL", "A value.", "120.0"},
                  }};

Parsed run(std::vector<std::string> words) {
    // The array has no null pointer at its end, so argc is the only bound parse() may rely on. The
    // other entries point into words, which lives until run() returns.
    std::vector<char*> argv{const_cast<char*>("tool")};
    for (auto& w : words) argv.push_back(w.data());
    return parse(CMD, static_cast<int>(argv.size()), argv.data());
}

// has() and value() answer different questions: a bare -dc is given but has no value. In "-dc -d"
// the second word is read as the flag and not as the value of -dc. A value that starts with a dash
// gets through when attached, as in --interval=-1.
TEST(Options, ValuesFlagsAndValuesLeftOut) {
    struct Case {
        std::vector<std::string> words;
        bool flag;
        bool conf_given;
        std::optional<std::string> conf;
        std::optional<std::string> interval;
    };
    const std::vector<Case> cases = {
        {{}, false, false, std::nullopt, std::nullopt},
        {{"-d", "-dc", "f.yaml"}, true, true, "f.yaml", std::nullopt},
        {{"-dc"}, false, true, std::nullopt, std::nullopt},
        {{"-dc", "-d"}, true, true, std::nullopt, std::nullopt},
        {{"--DDNS_conf=f", "--interval", "5"}, false, true, "f", "5"},
        {{"--interval=-1", "--DDNS"}, true, false, std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        Parsed p = run(c.words);
        EXPECT_EQ(p.has("DDNS"), c.flag);
        EXPECT_EQ(p.has("DDNS_conf"), c.conf_given);
        EXPECT_EQ(p.value("DDNS_conf"), c.conf);
        EXPECT_EQ(p.value("interval"), c.interval);
    }
    EXPECT_TRUE(run({"-h"}).help);
}

// A following option does not serve as a value, so "--interval -d" fails like a bare --interval.
// Unknown words are gathered over the whole line: in "-x -d y" the known -d is taken out and the
// message lists -x and y.
TEST(Options, MistakesAreUsageErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--interval"}, "argument --interval: expected one argument"},
        {{"--interval", "-d"}, "argument --interval: expected one argument"},
        {{"--DDNS=yes"}, "argument -d/--DDNS: ignored explicit argument 'yes'"},
        {{"-x", "-d", "y"}, "unrecognized arguments: -x y"},
    };
    for (const auto& c : cases) {
        try {
            run(c.words);
            // Reached only when no error is thrown; without it, a wrongly accepted line would pass
            // the test unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Help text starts at column 24. "--interval INTERVAL" ends at 21 and shares its line with the
// text, while the two long -dc forms pass the column and push their text to the next line.
TEST(Options, HelpShowsEveryFormAndDefault) {
    EXPECT_EQ(usage(CMD), "usage: tool [-h] [-d] [-dc [DDNS_CONF]] [--interval INTERVAL]\n");
    EXPECT_EQ(help(CMD),
              "usage: tool [-h] [-d] [-dc [DDNS_CONF]] [--interval INTERVAL]\n\n"
              "Does a thing.\n\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  -d, --DDNS            A flag. (default: False)\n"
              "  -dc [DDNS_CONF], --DDNS_conf [DDNS_CONF]\n"
              "                        A value that may be left out. (default: None)\n"
              "  --interval INTERVAL   A value. (default: 120.0)\n");
}

// A small program with sub-commands, read with the given habits.
Command tool_with_commands(const Dialect& d) {
    // The sixth field of an option is the value really returned when it is not given, separate
    // from the default shown in help before it. That is why a bare "logs" yields lines=50.
    Command logs{"tool logs", "Shows the log.",
                 {{{"-n", "--lines"}, Takes::Value, "LINES", "How many.", "50", "50"},
                  {{"-f", "--follow"}, Takes::Nothing, "", "Follow.", ""}},
                 {},
                 {},
                 true,
                 d};
    Command show{"tool show", "Shows one.", {}, {{"NAME", "Which one."}}, {}, true, d};
    // The false keeps this command out of the usage line, the command list and the "choose from"
    // message, but it can still be run by name.
    Command hidden{"tool hidden", "", {}, {}, {}, false, d};
    // The same dialect goes to the program and its sub-commands, so a habit holds on both levels.
    return {"tool", "Does things.", {{{"--config"}, Takes::Value, "CONFIG", "Where.", ""}}, {}, {logs, show, hidden},
            true, d};
}

// What a command line gives: the error message, or the values read.
std::string outcome(const Command& cmd, std::vector<std::string> words) {
    try {
        Parsed top = parse(cmd, words);
        // rest holds the sub-command's name and the words after it. From here on only the
        // sub-command's result is described, so a --config given before it does not show in the
        // outcome.
        Parsed p = top.rest.empty() ? top : parse_command(cmd, top.rest);
        std::string out = p.command->prog + (p.help ? " help" : "");
        for (const auto& [name, value] : p.values) out += " " + name + "=" + value.value_or("(none)");
        for (const auto& name : p.given) out += " +" + name;
        return out;
    } catch (const UsageError& e) {
        // The prefix tells which level rejected the words, and "?" stands for an error that
        // carries no command.
        return std::string(e.where() ? e.where()->prog : "?") + ": " + e.what();
    }
}

// Options belong to their own level: --config is accepted before logs and unknown after it. A
// missing NAME is an error, and so is a second positional word.
TEST(Options, SubCommandsAndPositionals) {
    const Command cmd = tool_with_commands(Dialect{});
    struct Case {
        std::vector<std::string> words;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{"--config", "c", "logs"}, "tool logs lines=50"},
        {{"logs", "--lines", "7", "-f"}, "tool logs lines=7 +follow +lines"},
        {{"show", "phone"}, "tool show NAME=phone"},
        {{"hidden"}, "tool hidden"},
        {{"show"}, "tool show: the following arguments are required: NAME"},
        {{"show", "a", "b"}, "tool show: unrecognized arguments: b"},
        {{"nosuch"}, "tool: argument command: invalid choice: 'nosuch' (choose from logs,show)"},
        {{"--bogus", "logs"}, "tool: unrecognized arguments: --bogus"},
        {{"logs", "--config", "c"}, "tool logs: unrecognized arguments: --config c"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(cmd, c.words), c.outcome) << c.words.size();
}

// Several cases come in pairs, with the same words read with and without a habit. In "show -- -x"
// the plain dialect reports the missing NAME before the unknown words. With Stops, the -n after -h
// is never read, so its missing value is no error; with SilencesUnknown it still is.
TEST(Options, EachDialectKeepsItsHabits) {
    struct Case {
        const char* what;
        Dialect dialect;
        std::vector<std::string> words;
        std::string outcome;
    };
    // The other dialects name just the fields they change, so their remaining habits are these
    // defaults.
    const Dialect plain{};
    const std::vector<Case> cases = {
        {"attached values off", plain, {"logs", "-n5"}, "tool logs: unrecognized arguments: -n5"},
        {"attached values on", {.attached_values = true}, {"logs", "-n5"}, "tool logs lines=5 +lines"},
        {"attached value to a flag", {.attached_values = true}, {"logs", "-fx"},
         "tool logs: argument -f/--follow: ignored explicit argument 'x'"},
        {"a value never looks like an option", plain, {"logs", "-n", "-f"},
         "tool logs: argument -n/--lines: expected one argument"},
        {"a value may look like one", {.dash_values = true}, {"logs", "-n", "-f"}, "tool logs lines=-f +lines"},
        {"-- is a word", plain, {"show", "--", "-x"}, "tool show: the following arguments are required: NAME"},
        {"-- ends the options", {.double_dash = true}, {"show", "--", "-x"}, "tool show NAME=-x"},
        {"--help=x is help", plain, {"logs", "--help=x"}, "tool logs help lines=50"},
        {"--help=x is unknown", {.help_with_value = false}, {"logs", "--help=x"},
         "tool logs: unrecognized arguments: --help=x"},
        {"unknown words all at the end", plain, {"logs", "-x", "-n", "1", "-y"},
         "tool logs: unrecognized arguments: -x -y"},
        {"the first unknown word at once", {.first_unknown_fails = true}, {"logs", "-x", "-n"},
         "tool logs: unrecognized arguments: -x"},
        {"escaped quotes", plain, {"logs", "--follow=it's"},
         "tool logs: argument -f/--follow: ignored explicit argument \"it's\""},
        {"plain quotes", {.plain_quotes = true}, {"logs", "--follow=it's"},
         "tool logs: argument -f/--follow: ignored explicit argument 'it's'"},
        {"help noted, mistakes still count", plain, {"logs", "-h", "-x"}, "tool logs: unrecognized arguments: -x"},
        {"help stops the reading", {.help = Dialect::Help::Stops}, {"logs", "-x", "-h", "-n"}, "tool logs help lines=50"},
        {"help silences unknown words", {.help = Dialect::Help::SilencesUnknown}, {"logs", "-x", "-h"},
         "tool logs help lines=50"},
        {"but not a missing value", {.help = Dialect::Help::SilencesUnknown}, {"logs", "-h", "-n"},
         "tool logs: argument -n/--lines: expected one argument"},
        {"named by its last flag", {.naming = Dialect::Naming::LastFlag}, {"logs", "-n"},
         "tool logs: argument --lines: expected one argument"},
        {"named as in the usage line", {.naming = Dialect::Naming::UsageForm}, {"logs", "-n"},
         "tool logs: argument -n LINES: expected one argument"},
    };
    // The temporary command lives until the end of the whole statement, and outcome() returns a
    // plain string, so nothing refers to the command once it is gone.
    for (const auto& c : cases) EXPECT_EQ(outcome(tool_with_commands(c.dialect), c.words), c.outcome) << c.what;
}

TEST(Options, HelpOfATableWithSubCommands) {
    // help_line replaces the text of -h in the program and in its sub-commands alike. Options with
    // an empty default get no "(default: )" ending.
    const Command cmd = tool_with_commands({.wrap = Dialect::Wrap::None, .help_line = "Show this help and exit."});
    EXPECT_EQ(help(cmd),
              "usage: tool [-h] [--config CONFIG] {logs,show} ...\n\n"
              "Does things.\n\n"
              "commands:\n"
              "  logs        Shows the log.\n"
              "  show        Shows one.\n\n"
              "options:\n"
              "  -h, --help            Show this help and exit.\n"
              "  --config CONFIG       Where.\n");
    // Index 1 is show, by the order in which tool_with_commands() lists its commands.
    EXPECT_EQ(help(cmd.commands[1]),
              "usage: tool show [-h] NAME\n\n"
              "Shows one.\n\n"
              "positional arguments:\n"
              "  NAME                  Which one.\n\n"
              "options:\n"
              "  -h, --help            Show this help and exit.\n");
}

TEST(Options, WrappingToTheTerminal) {
    // Must be set before usage() and help() run, because the Columns wrapping takes its width from
    // this variable.
    ScopedEnv columns("COLUMNS", "42");
    const Command cmd{"tool",
                      "Does a thing.",
                      {{{"--first-option"}, Takes::Value, "VALUES", "A help text long enough to wrap twice here.", "x"},
                       {{"--second"}, Takes::Nothing, "", "", ""}},
                      {},
                      {},
                      true,
                      {.wrap = Dialect::Wrap::Columns}};
    // The first line is 40 characters long, and adding [--second] would pass the 42 columns. The
    // continuation is indented by 12, the length of "usage: tool ".
    EXPECT_EQ(usage(cmd), "usage: tool [-h] [--first-option VALUES]\n            [--second]\n");
    // Help begins with the usage text checked above, so that part is cut off. "--first-option
    // VALUES" ends at column 23, too close to the text column at 24, so its help moves to the next
    // line. The default is wrapped along with the text, and an option with neither prints only its
    // flag.
    EXPECT_EQ(help(cmd).substr(usage(cmd).size()),
              "\nDoes a thing.\n\n"
              "options:\n"
              "  -h, --help            show this help\n"
              "                        message and exit\n"
              "  --first-option VALUES\n"
              "                        A help text long\n"
              "                        enough to wrap\n"
              "                        twice here.\n"
              "                        (default: x)\n"
              "  --second\n");
}

}  // namespace
