#include "base/process_spawn.h"

#include <gtest/gtest.h>

using namespace ovrin::base;

namespace {

// How the Microsoft C runtime splits the arguments after the program name:
// blanks and tabs separate, double quotes group, 2n backslashes before a quote
// give n and the quote groups, 2n+1 give n and a literal quote, other
// backslashes are literal, and "" inside quotes is a literal quote.
std::vector<std::string> msvc_split(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < s.size()) {
            char c = s[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                size_t n = 0;
                while (i < s.size() && s[i] == '\\') ++n, ++i;
                if (i < s.size() && s[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) arg += '"', ++i;
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        out.push_back(arg);
    }
    return out;
}

// The arguments of a whole command line whose program name is a plain word.
std::vector<std::string> args_of(const std::string& line) {
    auto blank = line.find(' ');
    return blank == std::string::npos ? std::vector<std::string>{} : msvc_split(line.substr(blank + 1));
}

}  // namespace

// The reference splitter itself, against the runtime's documented examples.
TEST(WindowsCommandLine, ReferenceSplitterReadsTheDocumentedExamples) {
    struct Case {
        std::string line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(msvc_split(c.line), c.args) << c.line;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"genkey", "genkey"},
        {"", R"("")"},
        {R"(C:\ProgramData\Ovrin\wg0.conf)", R"(C:\ProgramData\Ovrin\wg0.conf)"},  // lone backslashes stay
        {R"(\\server\share\)", R"(\\server\share\)"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        {R"(C:\My Tools\)", R"("C:\My Tools\\")"},      // the trailing backslash would eat the closing quote
        {R"(a \"b)", R"("a \\\"b")"},                    // backslash before a quote: doubled, plus the escape
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(a b\\)", R"("a b\\\\")"},
        {"Conexi\xc3\xb3n de \xc3\xa1rea local", "\"Conexi\xc3\xb3n de \xc3\xa1rea local\""},
        {"'{0}|{1}' -f $_.InterfaceAlias", R"("'{0}|{1}' -f $_.InterfaceAlias")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
        EXPECT_EQ(args_of(windows_command_line({"tool", c.arg})), std::vector<std::string>{c.arg}) << c.arg;
    }
}

// Every string of up to six characters from the ones that matter reads back as
// itself and leaves its neighbours alone.
TEST(WindowsCommandLine, EveryShortArgumentRoundTrips) {
    const std::string alphabet = "a \t\\\"";
    std::vector<std::string> level = {""};
    for (int len = 0; len <= 6; ++len) {
        std::vector<std::string> next;
        for (const auto& s : level) {
            std::vector<std::string> argv = {"tool", "x", s, "y"};
            auto line = windows_command_line(argv);
            ASSERT_EQ(args_of(line), (std::vector<std::string>{"x", s, "y"})) << "line: " << line;
            for (char c : alphabet) next.push_back(s + c);
        }
        level = std::move(next);
    }
}

TEST(WindowsCommandLine, ProgramNameIsOnlyWrappedInQuotes) {
    struct Case {
        std::string program;
        std::string line;
    };
    const Case cases[] = {
        {"wg", "wg show"},
        {R"(C:\Program Files\WireGuard\wg.exe)", R"("C:\Program Files\WireGuard\wg.exe" show)"},
        {R"(C:\Tools X\)", R"("C:\Tools X\" show)"},  // no doubling: the name's own rule reads to the next quote
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line({c.program, "show"}), c.line) << c.program;
    EXPECT_THROW(windows_command_line({"bad\"name", "x"}), ProcessError);
    EXPECT_THROW(windows_command_line({}), ProcessError);
}

TEST(Environment, MergesByTheSystemsNameRules) {
    using Env = std::map<std::string, std::string>;
    using List = std::vector<std::string>;
    struct Case {
        const char* what;
        EnvNames names;
        List inherited;
        Env set;
        List unset;
        List expected;
    };
    const Case cases[] = {
        {"posix keeps order, appends what is set", EnvNames::CaseSensitive, {"B=1", "A=2", "C=x=y"},
         {{"A", "new"}}, {}, {"B=1", "C=x=y", "A=new"}},
        {"posix names are exact", EnvNames::CaseSensitive, {"LANG=C", "lang=x", "LC_ALL=C"}, {}, {"LANG", "LC_ALL"},
         {"lang=x"}},
        {"windows: another spelling is the same variable", EnvNames::IgnoreCase,
         {"Path=C:\\Windows", "TEMP=C:\\t", "windir=C:\\Windows"}, {{"PATH", "C:\\bin"}}, {"temp"},
         {"PATH=C:\\bin", "windir=C:\\Windows"}},
        {"windows: per-drive folders kept, block sorted", EnvNames::IgnoreCase,
         {"zeta=1", "=C:=C:\\work", "Alpha=2", "beta=3"}, {{"Gamma", "4"}}, {},
         {"=C:=C:\\work", "Alpha=2", "beta=3", "Gamma=4", "zeta=1"}},
    };
    for (const auto& c : cases) {
        Command cmd;
        cmd.env = c.set;
        cmd.unset_env = c.unset;
        EXPECT_EQ(merge_environment(c.inherited, cmd, c.names), c.expected) << c.what;
    }
}
