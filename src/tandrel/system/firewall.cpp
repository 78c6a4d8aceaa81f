#include "tandrel/system/firewall.h"

#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/settings/config.h"

#include <vector>

namespace ovrin::tandrel::firewall {

namespace {

const base::Logger& lg() {
    static const auto l = base::logger("tandrel.firewall");
    return l;
}

// A tool that cannot be started counts as a failure with the reason as its error output.
base::RunResult tool(std::vector<std::string> argv) {
    try {
        return base::run(std::move(argv));
    } catch (const base::ProcessError& e) {
        base::RunResult r;
        r.code = 1;
        r.err = e.what();
        return r;
    }
}

std::string detail(const base::RunResult& r, size_t limit = 200) {
    std::string text = base::trim(r.err);
    if (text.empty()) text = base::trim(r.out);
    return text.substr(0, limit);
}

std::string windows_rule(int port, const std::string& proto) {
    return std::string(RULE_NAME) + " (" + base::upper(proto) + " " + std::to_string(port) + ")";
}

std::string port_spec(int port, const std::string& proto) { return std::to_string(port) + "/" + base::lower(proto); }

ojson params_of(int port, const std::string& proto) { return ojson{{"port", port}, {"proto", proto}}; }

}  // namespace

std::optional<std::string> backend() {
    if (base::is_windows()) return "windows";
    if (base::is_mac()) return std::nullopt;
    if (config::find_executable("ufw")) return "ufw";
    if (config::find_executable("firewall-cmd")) return "firewalld";
    return std::nullopt;
}

std::string check(int port, const std::string& proto) {
    const auto kind = backend();
    if (!kind) return NO_FIREWALL;
    if (*kind == "windows") {
        auto r = tool({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + windows_rule(port, proto)});
        return r.ok() ? OPEN : CLOSED;
    }
    if (*kind == "ufw") {
        auto st = tool({"ufw", "status"});
        if (!st.ok() || st.out.find("Status: active") == std::string::npos) return NO_FIREWALL;
        auto rules = tool({"ufw", "status"});
        const std::string spec = port_spec(port, proto);
        for (const auto& line : base::split_lines(rules.out))
            if (line.find(spec) != std::string::npos && base::upper(line).find("ALLOW") != std::string::npos)
                return OPEN;
        return CLOSED;
    }
    auto st = tool({"firewall-cmd", "--state"});
    if (!st.ok()) return NO_FIREWALL;
    return tool({"firewall-cmd", "--query-port=" + port_spec(port, proto)}).ok() ? OPEN : CLOSED;
}

Result allow(int port, const std::string& proto) {
    const ojson params = params_of(port, proto);
    const auto kind = backend();
    if (!kind) return {false, "none", params};
    const std::string state = check(port, proto);
    if (state == OPEN) return {false, "already", params};
    if (state == NO_FIREWALL) return {false, "inactive", params};

    auto failed = [&](const std::string& error) {
        Result f{false, "failed", params};
        f.params["error"] = error;
        lg()->warn("[cortafuegos] could not open {} in {}: {}", port_spec(port, proto), *kind, error);
        return f;
    };
    if (*kind == "windows") {
        const std::string up = base::upper(proto), p = std::to_string(port);
        auto r = tool({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + windows_rule(port, proto),
                       "dir=in", "action=allow", "protocol=" + up, "localport=" + p});
        if (!r.ok()) return failed(detail(r));
    } else if (*kind == "ufw") {
        auto r = tool({"ufw", "allow", port_spec(port, proto), "comment", RULE_NAME});
        if (!r.ok()) return failed(detail(r));
    } else {
        auto add = tool({"firewall-cmd", "--permanent", "--add-port=" + port_spec(port, proto)});
        if (!add.ok()) return failed(detail(add));
        auto reload = tool({"firewall-cmd", "--reload"});
        if (!reload.ok())
            return failed("regla añadida pero recargar falló: " + base::trim(reload.err).substr(0, 150));
    }
    Result done{true, "opened", params};
    done.params["backend"] = *kind;
    lg()->info("[cortafuegos] {} opened ({})", port_spec(port, proto), *kind);
    return done;
}

std::string describe(const Result& result) {
    auto text = [](const ojson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    std::vector<std::pair<std::string, std::string>> vars;
    for (auto it = result.params.begin(); it != result.params.end(); ++it) vars.emplace_back(it.key(), text(*it));
    vars.emplace_back("code", result.code);
    const std::string& c = result.code;
    const char* tmpl = c == "none"       ? "No firewall to manage on this machine."
                       : c == "already"  ? "Port {port}/{proto} was already open in the firewall."
                       : c == "inactive" ? "The firewall is not active: nothing to open."
                       : c == "opened"   ? "Port {port}/{proto} opened in the firewall ({backend})."
                       : c == "failed"   ? "Could not open port {port}/{proto} in the firewall: {error}"
                                         : "Firewall: {code}";
    return base::format_named(tmpl, vars);
}

}  // namespace ovrin::tandrel::firewall
