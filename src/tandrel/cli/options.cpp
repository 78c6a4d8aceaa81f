#include "tandrel/cli/options.h"

#include <iostream>

#include "base/text.h"

namespace ovrin::tandrel::options {

namespace {

const Option HELP{{"-h", "--help"}, Takes::Nothing, "", "show this help message and exit", ""};

std::string name_of(const Option& o) {
    std::string n = o.flags.back();
    while (!n.empty() && n.front() == '-') n.erase(0, 1);
    return n;
}

std::string with_value(const Option& o, const std::string& flag) {
    switch (o.takes) {
    case Takes::Nothing: return flag;
    case Takes::Value: return flag + " " + o.metavar;
    case Takes::MaybeValue: return flag + " [" + o.metavar + "]";
    }
    return flag;
}

// Words of `text` on lines of at most `width` characters, each indented by `indent`.
std::string wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    for (const auto& word : base::split(text, ' ')) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

constexpr size_t COLUMN = 24;
constexpr size_t WIDTH = 78;

}  // namespace

std::optional<std::string> Parsed::value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : it->second;
}

std::string usage(const Command& cmd) {
    std::string u = "usage: " + cmd.prog + " [-h]";
    for (const auto& o : cmd.options) u += " [" + with_value(o, o.flags.front()) + "]";
    return u + "\n";
}

std::string help(const Command& cmd) {
    std::string s = usage(cmd) + "\n" + cmd.description + "\n\noptions:\n";
    std::vector<const Option*> all{&HELP};
    for (const auto& o : cmd.options) all.push_back(&o);
    for (const Option* o : all) {
        std::vector<std::string> forms;
        for (const auto& f : o->flags) forms.push_back(with_value(*o, f));
        std::string head = "  " + base::join(forms, ", ");
        std::string text = o->help;
        if (!o->shown_default.empty()) text += " (default: " + o->shown_default + ")";
        // A short head keeps the help on its own line; a long one puts it below.
        if (head.size() <= COLUMN - 2)
            s += head + std::string(COLUMN - head.size(), ' ') + wrap(text, COLUMN, WIDTH).substr(COLUMN);
        else
            s += head + "\n" + wrap(text, COLUMN, WIDTH);
    }
    return s;
}

Parsed parse(const Command& cmd, int argc, char** argv) {
    Parsed p;
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        if (arg == "-h" || arg == "--help") {
            p.help = true;
            continue;
        }
        const Option* opt = nullptr;
        for (const auto& o : cmd.options)
            for (const auto& f : o.flags)
                if (f == arg) opt = &o;
        if (!opt) {
            unknown.push_back(argv[i]);
            continue;
        }
        const std::string name = name_of(*opt);
        const std::string shown = base::join(opt->flags, "/");
        p.given.insert(name);
        // A following word that looks like an option is never taken as a value.
        const bool next_is_value = i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0');
        switch (opt->takes) {
        case Takes::Nothing:
            if (inline_value)
                throw UsageError("argument " + shown + ": ignored explicit argument " + base::repr(*inline_value));
            break;
        case Takes::Value:
            if (!inline_value && !next_is_value) throw UsageError("argument " + shown + ": expected one argument");
            p.values[name] = inline_value ? *inline_value : std::string(argv[++i]);
            break;
        case Takes::MaybeValue:
            if (inline_value) p.values[name] = *inline_value;
            else if (next_is_value) p.values[name] = std::string(argv[++i]);
            else p.values[name] = std::nullopt;
            break;
        }
    }
    if (!unknown.empty()) throw UsageError("unrecognized arguments: " + base::join(unknown, " "));
    return p;
}

int usage_failure(const Command& cmd, const UsageError& e) {
    std::cerr << usage(cmd) << cmd.prog << ": error: " << e.what() << "\n";
    return 2;
}

}  // namespace ovrin::tandrel::options
