#include "tandrel/upnp/main.h"

#include "base/numbers.h"
#include "base/text.h"
#include "tandrel/settings/config.h"
#include "tandrel/cli/options.h"
#include "tandrel/upnp/upnp.h"
#include "tandrel/settings/version.h"

#include <iostream>
#include <optional>

namespace ovrin::tandrel::upnp {

namespace {

const options::Command& command() {
    using options::Takes;
    // Parsing, the help text and usage errors share this one table, so an option added here
    // reaches all three.
    static const options::Command c{
        "upnp",
        "Abre los puertos necesarios en el router mediante UPnP.",
        {
            {{"-uc", "--upnp_conf"}, Takes::Value, "UPNP_CONF", "YAML con los puertos (por defecto el de config.yaml).",
             "None"},
            {{"-u"}, Takes::Nothing, "", "Compatibilidad con la llamada antigua 'upnp -u -uc'.", "False"},
            {{"--once"}, Takes::Nothing, "", "Aplica los puertos una vez y termina.", "False"},
            {{"--interval"}, Takes::Value, "INTERVAL", "Segundos entre renovaciones.", "120.0"},
            {{"--version"}, Takes::Nothing, "", "Version del paquete.", "False"},
        },
    };
    return c;
}

struct Args {
    std::optional<std::string> upnp_conf;
    bool once = false;
    double interval = UpnpService::DEFAULT_INTERVAL;
    bool version = false;
    bool help = false;
};

// "-u" is accepted for old service files that still call "upnp -u -uc".
Args parse(int argc, char** argv) {
    const options::Parsed p = options::parse(command(), argc, argv);
    Args a;
    a.help = p.help;
    a.upnp_conf = p.value("upnp_conf");
    a.once = p.has("once");
    a.version = p.has("version");
    if (auto v = p.value("interval")) {
        auto interval = base::decimal_number(*v);
        if (!interval) throw options::UsageError("argument --interval: invalid float value: " + base::repr(*v));
        a.interval = *interval;
    }
    return a;
}

std::string json_text(const std::string& s) {
    // Invalid UTF-8 is replaced rather than thrown on, so a badly encoded error text cannot cost
    // the caller the whole result line.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joined by hand because the JSON library's compact output puts no space after a comma. An empty
// vector gives "[]".
std::string list_text(const std::vector<std::string>& items) {
    std::vector<std::string> parts;
    for (const auto& i : items) parts.push_back(json_text(i));
    return "[" + base::join(parts, ", ") + "]";
}

}  // namespace

// Key order and spacing are fixed by this concatenation, and "via" is left out altogether when it
// is empty.
std::string result_line(const ApplyResult& r) {
    return std::string("{\"router\": ") + (r.router ? "true" : "false") + ", \"opened\": " + list_text(r.opened) +
           ", \"closed\": " + list_text(r.closed) + ", \"errors\": " + list_text(r.errors) +
           (r.via.empty() ? "" : ", \"via\": " + json_text(r.via)) + "}";
}

int main_cli(int argc, char** argv) {
    Args args;
    try {
        args = parse(argc, argv);
    } catch (const options::UsageError& e) {
        return options::usage_failure(command(), e);
    }
    if (args.help) {
        std::cout << options::help(command());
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
        std::cerr << base::log_safe(e.what()) << "\n";
        return 1;
    }
}

}  // namespace ovrin::tandrel::upnp
