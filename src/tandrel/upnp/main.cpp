#include "tandrel/upnp/main.h"

#include "base/text.h"
#include "tandrel/config.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/version.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

namespace ovrin::tandrel::upnp {

namespace {

constexpr const char* PROG = "upnp";
constexpr const char* DESCRIPTION = "Abre los puertos necesarios en el router mediante UPnP.";

struct Option {
    std::vector<std::string> flags;
    const char* metavar;  // nullptr: a flag without value
    const char* help;
    const char* dflt;
};

const std::vector<Option>& options() {
    static const std::vector<Option> o = {
        {{"-h", "--help"}, nullptr, "show this help message and exit", nullptr},
        {{"-uc", "--upnp_conf"}, "UPNP_CONF", "YAML con los puertos (por defecto el de config.yaml).", "None"},
        {{"-u"}, nullptr, "Compatibilidad con la llamada antigua 'upnp -u -uc'.", "False"},
        {{"--once"}, nullptr, "Aplica los puertos una vez y termina.", "False"},
        {{"--interval"}, "INTERVAL", "Segundos entre renovaciones.", "120.0"},
        {{"--version"}, nullptr, "Version del paquete.", "False"},
    };
    return o;
}

std::string usage() {
    return "usage: upnp [-h] [-uc UPNP_CONF] [-u] [--once] [--interval INTERVAL] [--version]\n";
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

std::string help() {
    std::ostringstream s;
    s << usage() << "\n" << DESCRIPTION << "\n\noptions:\n";
    for (const auto& o : options()) {
        std::vector<std::string> forms;
        for (const auto& f : o.flags) forms.push_back(o.metavar ? f + " " + o.metavar : f);
        std::string head = "  " + base::join(forms, ", ");
        std::string text = o.help;
        if (o.dflt) text += std::string(" (default: ") + o.dflt + ")";
        if (head.size() <= 22) {
            std::string wrapped = wrap(text, 24, 78);
            s << head << std::string(24 - head.size(), ' ') << wrapped.substr(24);
        } else {
            s << head << "\n" << wrap(text, 24, 78);
        }
    }
    return s.str();
}

struct Args {
    std::optional<std::string> upnp_conf;
    bool once = false;
    double interval = UpnpService::DEFAULT_INTERVAL;
    bool version = false;
    bool help = false;
};

[[noreturn]] void usage_error(const std::string& msg) {
    std::cerr << usage() << PROG << ": error: " << msg << "\n";
    std::exit(2);
}

Args parse(int argc, char** argv) {
    Args a;
    std::vector<std::string> unknown;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inline_value;
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        auto value = [&](const char* name) {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))
                usage_error(std::string("argument ") + name + ": expected one argument");
            return std::string(argv[++i]);
        };
        if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (arg == "-uc" || arg == "--upnp_conf") {
            a.upnp_conf = value("-uc/--upnp_conf");
        } else if (arg == "-u") {
            // Accepted for old service files that still call "upnp -u -uc".
        } else if (arg == "--once") {
            a.once = true;
        } else if (arg == "--interval") {
            const std::string v = value("--interval");
            try {
                size_t used = 0;
                a.interval = std::stod(v, &used);
                if (used != v.size()) throw std::invalid_argument(v);
            } catch (const std::exception&) {
                usage_error("argument --interval: invalid float value: " + base::repr(v));
            }
        } else if (arg == "--version") {
            a.version = true;
        } else {
            unknown.push_back(argv[i]);
        }
    }
    if (!unknown.empty()) usage_error("unrecognized arguments: " + base::join(unknown, " "));
    return a;
}

std::string json_text(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string list_text(const std::vector<std::string>& items) {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(json_text(i));
    return "[" + base::join(parts, ", ") + "]";
}

}  // namespace

std::string result_line(const ApplyResult& r) {
    return std::string("{\"router\": ") + (r.router ? "true" : "false") + ", \"opened\": " + list_text(r.opened) +
           ", \"closed\": " + list_text(r.closed) + ", \"errors\": " + list_text(r.errors) + "}";
}

int main_cli(int argc, char** argv) {
    const Args args = parse(argc, argv);
    if (args.help) {
        std::cout << help();
        return 0;
    }
    if (args.version) {
        std::cout << VERSION << "\n";
        return 0;
    }
    try {
        // The settings also hold the router lookup and the probe address, so
        // they are read even when the port file is given.
        const config::Settings settings = config::Settings::load();
        const fs::path conf = args.upnp_conf ? fs::path(*args.upnp_conf) : settings.upnp_conf();
        if (args.once) {
            const ApplyResult r = apply_ports(settings, conf);
            std::cout << result_line(r) << std::endl;
            return r.router && r.errors.empty() ? 0 : 1;
        }
        UpnpService service(settings, conf, args.interval);
        service.run_forever();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace ovrin::tandrel::upnp
