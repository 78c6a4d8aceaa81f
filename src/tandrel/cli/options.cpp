#include "tandrel/cli/options.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "base/numbers.h"
#include "base/text.h"

namespace ovrin::tandrel::options {

namespace {

using Dialect = options::Dialect;

constexpr size_t COLUMN = 24;  // where help texts start
constexpr size_t FIXED_WIDTH = 78;

std::string with_value(const Option& o, const std::string& flag) {
    switch (o.takes) {
    case Takes::Nothing: return flag;
    case Takes::Value: return flag + " " + o.metavar;
    case Takes::MaybeValue: return flag + " [" + o.metavar + "]";
    }
    return flag;
}

// The width help texts are wrapped to; 0: not wrapped.
size_t text_width(Dialect::Wrap wrap) {
    switch (wrap) {
    case Dialect::Wrap::None: return 0;
    case Dialect::Wrap::Fixed: return FIXED_WIDTH;
    case Dialect::Wrap::Columns:
        if (const char* c = std::getenv("COLUMNS"))
            if (auto n = base::whole_number<int>(c); n && *n > 2) return static_cast<size_t>(*n - 2);
        return FIXED_WIDTH;
    }
    return FIXED_WIDTH;
}

// Greedy word wrap of `text` into lines of at most `width` characters.
std::vector<std::string> wrap_words(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string line, word;
    std::istringstream words(text);
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// One row of a help listing: the head, and the text at COLUMN (below the head
// when the head reaches it).
std::string row(const std::string& head, const std::string& text, size_t width) {
    const std::string left = "  " + head;
    if (text.empty()) return left + "\n";
    std::vector<std::string> body =
        width == 0 ? std::vector<std::string>{text} : wrap_words(text, width > COLUMN + 10 ? width - COLUMN : 10);
    std::string out;
    size_t i = 0;
    if (display_width(left) <= COLUMN - 2) {
        out += pad(left, COLUMN) + body[0] + "\n";
        i = 1;
    } else {
        out += left + "\n";
    }
    for (; i < body.size(); ++i) out += std::string(COLUMN, ' ') + body[i] + "\n";
    return out;
}

std::string listed_names(const Command& cmd) {
    std::vector<std::string> names;
    for (const auto& c : cmd.commands)
        if (c.listed) names.push_back(c.name());
    return base::join(names, ",");
}

std::string shown_name(const Option& o, Dialect::Naming naming) {
    switch (naming) {
    case Dialect::Naming::AllFlags: return base::join(o.flags, "/");
    case Dialect::Naming::LastFlag: return o.flags.back();
    case Dialect::Naming::UsageForm: return with_value(o, o.flags.front());
    }
    return o.flags.back();
}

bool is_help(const std::string& word, const Dialect& d) {
    return word == "-h" || word == "--help" || (d.help_with_value && word.starts_with("--help="));
}

// A word that is not an option: a positional, or a sub-command's name.
bool is_word(const std::string& word) { return word.size() < 2 || word[0] != '-'; }

}  // namespace

size_t display_width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string pad(const std::string& s, size_t width) {
    size_t w = display_width(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::string Option::name() const {
    for (const auto& f : flags)
        if (f.starts_with("--")) return f.substr(2);
    std::string n = flags.back();
    while (!n.empty() && n.front() == '-') n.erase(0, 1);
    return n;
}

std::string Command::name() const {
    const auto space = prog.rfind(' ');
    return space == std::string::npos ? prog : prog.substr(space + 1);
}

std::optional<std::string> Parsed::value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : it->second;
}

std::string usage(const Command& cmd) {
    std::vector<std::string> parts = {"[-h]"};
    for (const auto& o : cmd.options) parts.push_back("[" + with_value(o, o.flags.front()) + "]");
    for (const auto& p : cmd.positionals) parts.push_back(p.name);
    if (!cmd.commands.empty()) {
        parts.push_back("{" + listed_names(cmd) + "}");
        parts.push_back("...");
    }
    const std::string head = "usage: " + cmd.prog + " ";
    if (cmd.dialect.wrap != Dialect::Wrap::Columns) return head + base::join(parts, " ") + "\n";
    // Continuation lines line up under the first option.
    const size_t width = text_width(cmd.dialect.wrap);
    std::string out = head;
    size_t col = head.size();
    bool first = true;
    for (const auto& p : parts) {
        if (!first && col + 1 + p.size() > width) {
            out += "\n" + std::string(head.size(), ' ');
            col = head.size();
            first = true;
        }
        out += (first ? "" : " ") + p;
        col += (first ? 0 : 1) + p.size();
        first = false;
    }
    return out + "\n";
}

std::string help(const Command& cmd) {
    const size_t width = text_width(cmd.dialect.wrap);
    std::string s = usage(cmd) + "\n" + cmd.description + "\n\n";
    if (!cmd.commands.empty()) {
        s += "commands:\n";
        for (const auto& c : cmd.commands)
            if (c.listed) s += "  " + pad(c.name(), 12) + c.description + "\n";
        s += "\n";
    }
    if (!cmd.positionals.empty()) {
        s += "positional arguments:\n";
        for (const auto& p : cmd.positionals) s += row(p.name, p.help, width);
        s += "\n";
    }
    s += "options:\n" + row("-h, --help", cmd.dialect.help_line, width);
    for (const auto& o : cmd.options) {
        std::vector<std::string> forms;
        for (const auto& f : o.flags) forms.push_back(with_value(o, f));
        std::string text = o.help;
        if (!text.empty() && !o.shown_default.empty()) text += " (default: " + o.shown_default + ")";
        s += row(base::join(forms, ", "), text, width);
    }
    return s;
}

Parsed parse(const Command& cmd, const std::vector<std::string>& args) {
    const Dialect& d = cmd.dialect;
    Parsed p;
    p.command = &cmd;
    for (const auto& o : cmd.options)
        if (o.initial) p.values[o.name()] = o.initial;
    std::vector<std::string> unknown;
    auto not_known = [&](const std::string& word) {
        if (d.first_unknown_fails) throw UsageError("unrecognized arguments: " + word, &cmd);
        unknown.push_back(word);
    };
    size_t taken = 0;
    bool only_positionals = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_positionals) {
            if (taken < cmd.positionals.size()) p.values[cmd.positionals[taken++].name] = arg;
            else not_known(arg);
            continue;
        }
        if (is_help(arg, d)) {
            p.help = true;
            if (d.help == Dialect::Help::Stops) return p;
            continue;
        }
        if (arg == "--" && d.double_dash && cmd.commands.empty()) {
            only_positionals = true;
            continue;
        }
        if (is_word(arg)) {
            if (!cmd.commands.empty()) {
                p.rest.assign(args.begin() + static_cast<long>(i), args.end());
                break;
            }
            if (taken < cmd.positionals.size()) p.values[cmd.positionals[taken++].name] = arg;
            else not_known(arg);
            continue;
        }
        std::string flag = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            flag = arg.substr(0, arg.find('='));
            inline_value = arg.substr(arg.find('=') + 1);
        } else if (d.attached_values && arg[1] != '-' && arg.size() > 2) {
            flag = arg.substr(0, 2);
            inline_value = arg.substr(2);
        }
        const Option* opt = nullptr;
        for (const auto& o : cmd.options)
            for (const auto& f : o.flags)
                if (f == flag) opt = &o;
        if (!opt) {
            not_known(arg);
            continue;
        }
        const std::string name = opt->name();
        const std::string shown = shown_name(*opt, d.naming);
        p.given.insert(name);
        const bool next_is_value =
            i + 1 < args.size() && (d.dash_values || !(args[i + 1].size() > 1 && args[i + 1][0] == '-'));
        switch (opt->takes) {
        case Takes::Nothing:
            if (inline_value) {
                const std::string quoted = d.plain_quotes ? "'" + *inline_value + "'" : base::repr(*inline_value);
                throw UsageError("argument " + shown + ": ignored explicit argument " + quoted, &cmd);
            }
            break;
        case Takes::Value:
            if (!inline_value && !next_is_value)
                throw UsageError("argument " + shown + ": expected one argument", &cmd);
            p.values[name] = inline_value ? *inline_value : args[++i];
            break;
        case Takes::MaybeValue:
            if (inline_value) p.values[name] = *inline_value;
            else if (next_is_value) p.values[name] = args[++i];
            else p.values[name] = std::nullopt;
            break;
        }
    }
    if (taken < cmd.positionals.size()) {
        std::vector<std::string> missing;
        for (size_t k = taken; k < cmd.positionals.size(); ++k) missing.push_back(cmd.positionals[k].name);
        throw UsageError("the following arguments are required: " + base::join(missing, ", "), &cmd);
    }
    if (!unknown.empty() && !(p.help && d.help == Dialect::Help::SilencesUnknown))
        throw UsageError("unrecognized arguments: " + base::join(unknown, " "), &cmd);
    return p;
}

Parsed parse(const Command& cmd, int argc, char** argv) {
    return parse(cmd, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

Parsed parse_command(const Command& parent, const std::vector<std::string>& rest) {
    const std::string word = rest.empty() ? "" : rest.front();
    for (const auto& c : parent.commands)
        if (c.name() == word) return parse(c, std::vector<std::string>(rest.begin() + 1, rest.end()));
    throw UsageError("argument command: invalid choice: " + base::repr(word) + " (choose from " +
                         listed_names(parent) + ")",
                     &parent);
}

int usage_failure(const Command& cmd, const UsageError& e) { return usage_failure(cmd, e, std::cerr); }

int usage_failure(const Command& cmd, const UsageError& e, std::ostream& err) {
    const Command& where = e.where() ? *e.where() : cmd;
    err << usage(where) << where.prog << ": error: " << e.what() << "\n";
    return 2;
}

}  // namespace ovrin::tandrel::options
