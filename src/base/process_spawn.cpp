/*
 * Builds the environment entries and the Windows command line for a new process, working purely on
 * strings. merge_environment filters the inherited entries by name before appending the command's
 * own settings. windows_command_line puts the program name first and passes each later argument
 * through quote_windows_arg.
 */
#include "base/process_spawn.h"

#include <algorithm>

namespace ovrin::base {

namespace {

// A leading '=' belongs to the name: Windows keeps entries like "=C:=C:\work".
std::string_view env_name(std::string_view entry) {
    // Searching from index 1 makes "=C:=C:\work" yield "=C:"; an entry with no later '=' counts
    // whole as the name.
    auto eq = entry.find('=', 1);
    return entry.substr(0, eq);
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

std::vector<std::string> merge_environment(const std::vector<std::string>& inherited, const Command& cmd,
                                           EnvNames names) {
    bool fold = names == EnvNames::IgnoreCase;
    auto key = [fold](std::string_view name) { return fold ? upper_ascii(name) : std::string(name); };
    std::vector<std::string> skip;
    for (const auto& n : cmd.unset_env) skip.push_back(key(n));
    for (const auto& [k, v] : cmd.env) skip.push_back(key(k));
    // The binary search below needs this order; a name listed twice does no harm.
    std::sort(skip.begin(), skip.end());

    std::vector<std::string> out;
    for (const auto& entry : inherited) {
        if (std::binary_search(skip.begin(), skip.end(), key(env_name(entry)))) continue;
        out.push_back(entry);
    }
    // The filter above only touches inherited entries, so a name in both unset_env and env ends up
    // set.
    for (const auto& [k, v] : cmd.env) out.push_back(k + "=" + v);
    if (fold) {
        std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
            return key(env_name(a)) < key(env_name(b));
        });
    }
    return out;
}

std::string quote_windows_arg(std::string_view arg, bool always) {
    // An empty argument still has to become a pair of quotes, or it would vanish from the command
    // line.
    if (!always && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote is doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes before an ordinary character are literal: a\b keeps its one, while in
            // a\"b the branch above turns one into three.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote would escape it unless doubled.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ProcessError("empty command line");
    const std::string& program = argv.front();
    if (program.find('"') != std::string::npos)
        throw ProcessError("a program name cannot hold a double quote: '" + program + "'");
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string::npos) line = "\"" + program + "\"";
    else line = program;
    for (size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        line += quote_windows_arg(argv[i]);
    }
    return line;
}

}  // namespace ovrin::base
