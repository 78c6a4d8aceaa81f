// What `ovrin status` reads and how it lays it out.
#include "tandrel/cli/status.h"
#include "tandrel/cli/cli_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "base/json_fields.h"
#include "base/json_read.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/system/netinfo.h"
#include "tandrel/system/netutil.h"
#include "tandrel/cli/setup_cli.h"
#include "tandrel/websocket/check_router_public_ip.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/system/server_units.h"
#include "tandrel/runtime/withdrawal.h"
#include "tandrel/wireguard/base.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::tandrel::cli {

namespace fs = std::filesystem;
using namespace detail;
using server_units::_unidades;
using server_units::systemd_in_charge;
using withdrawal::EXAMPLE_EMAIL;

namespace {

// Only a successful exit counts as yes. A ProcessError counts as no, so a failing query shows the
// unit as stopped or not enabled and the rest of the status still comes out.
bool unit_ok(const std::vector<std::string>& argv) {
    try {
        return base::run(argv, std::chrono::seconds(15)).ok();
    } catch (const base::ProcessError&) {
        return false;
    }
}

}  // namespace

namespace detail {

// Each quotient is cut down, not rounded: an age of 7100 seconds is 1.97 hours and gives "1 h
// ago". Below 180 seconds the answer is "now", which also covers a handshake dated slightly ahead
// of this clock. Zero, a negative number or a non-number means "never".
std::string _hace(const ojson& last_handshake, double now) {
    if (!last_handshake.is_number() || last_handshake.get<double>() <= 0) return "never";
    double age = now - last_handshake.get<double>();
    if (age < 180) return "now";
    if (age < 3600) return std::to_string(static_cast<long long>(age / 60)) + " min ago";
    if (age < 86400) return std::to_string(static_cast<long long>(age / 3600)) + " h ago";
    return std::to_string(static_cast<long long>(age / 86400)) + " days ago";
}

}  // namespace detail

// Only the label is padded, so the value may carry colour codes without shifting the column.
std::string status_line(const std::string& label, const std::string& value) {
    return "  " + pad(label, 14) + " " + value;
}

// "ovrin-upnp" becomes "upnp", as 6 is the length of "ovrin-". A wg-quick@ unit becomes "tunnel"
// whatever its interface, and other names pass unchanged.
std::string short_name(const std::string& unit) {
    if (unit.rfind("wg-quick@", 0) == 0) return "tunnel";
    return unit.rfind("ovrin-", 0) == 0 ? unit.substr(6) : unit;
}

// A file that is missing, unparsable, without a numeric ts or too old gives an empty object, so
// callers need only test empty() to know there is no current data. The age comes from the ts
// inside the file, not from its modification time. With a margin of 90 and now at 1000, a ts of
// 910 is still accepted and 909 is not.
ojson read_fresh(const fs::path& path, double margin, double now) {
    auto text = base::read_text(path);
    if (!text) return ojson::object();
    ojson j = base::try_parse_json(*text, base::JsonTop::Object).value_or(ojson::object());
    auto ts = j.find("ts");
    if (ts == j.end() || !ts->is_number() || now - ts->get<double>() > margin) return ojson::object();
    return j;
}

// Works only from its arguments, with no file, network or process access; gather_status() does all
// the reading. The same inputs and now therefore give the same lines.
Report render_status(const StatusInputs& in, const Style& st, const std::string& host, const std::string& arch,
                     double now) {
    Report r;
    auto& out = r.lines;
    const std::string sep = st.sep();
    out.push_back(st.bold("Ovrin Server") + "  " + st.grey(host + " (" + arch + ")"));

    // gather_status() stops at the same point when there are no credentials, so the other inputs
    // hold nothing worth showing here.
    if (!in.credentials) {
        out.push_back(status_line("Account", st.red("not linked")));
        out.push_back("");
        out.push_back(std::string("Link this machine with:  sudo ovrin setup -e ") + EXAMPLE_EMAIL);
        r.code = SIN_VINCULAR;
        return r;
    }
    const ojson& creds = *in.credentials;
    std::string email = base::string_or_integer_member(creds, "email");
    std::string vpn_name = base::string_or_integer_member(creds, "vpn_name");
    out.push_back(status_line("Account", (email.empty() ? "?" : email) + sep + "server \"" +
                                             (vpn_name.empty() ? "Ovrin" : vpn_name) + "\""));

    const ojson& relay = member(in.agent, "relay");
    // Either sign is enough: a live relay interface still counts when the agent's record is stale
    // and arrives empty.
    bool relayed = in.relay_up || base::string_or_integer_member(relay, "mode") == "relay";
    // read_fresh() turns stale data into an empty object, so a non-empty one is current.
    bool upnp_current = !in.upnp.empty();
    bool upnp_router = base::true_member(in.upnp, "router");
    bool upnp_opened = non_empty_list(in.upnp, "opened");

    // Services
    bool running = in.systemd && !in.units.empty();
    // Stays false without systemd, so an empty agent record is then reported below as a stopped
    // agent.
    bool notify_active = false;
    if (!in.systemd) {
        out.push_back(status_line("Services", st.grey("systemd not available")));
    } else {
        std::vector<std::string> parts;
        bool all_enabled = true;
        for (const auto& u : in.units) {
            // running starts true only with systemd in charge and at least one unit, so an empty
            // list cannot pass for a running server, and one inactive unit is enough to clear it.
            running = running && u.active;
            all_enabled = all_enabled && u.enabled;
            if (u.name == "ovrin-notify") notify_active = u.active;
            if (u.name == "ovrin-upnp") {
                std::string word;
                // The order matters: upnp_estado.json can count as current for up to 300 seconds
                // after the unit stops, so the unit's own state goes first. The relay goes next
                // because the router's port plays no part then, and missing data has to be ruled
                // out before the router flag means anything.
                if (!u.active) word = st.red("stopped");
                else if (relayed) word = st.grey("not used (relay)");
                else if (!upnp_current) word = st.grey("starting");
                else if (!upnp_router) word = st.amber("no UPnP router");
                else if (upnp_opened) word = st.green("port open");
                else word = st.amber("port not open");
                parts.push_back("upnp " + word);
            } else {
                parts.push_back(short_name(u.name) + " " + (u.active ? st.green("active") : st.red("stopped")));
            }
        }
        parts.push_back(std::string("start at boot: ") + (all_enabled ? "yes" : "no"));
        out.push_back(status_line("Services", base::join(parts, sep)));
    }

    // Both are needed: the interface can be up while one of the units is down. Without systemd
    // running is false, so the interface alone does not count as serving.
    bool serving = in.server_up && running;
    out.push_back(status_line("Server", serving ? st.green("running") : st.red("stopped")));

    // Ovrin (the link with the service)
    std::string link_word;
    // Empty means missing, unreadable or older than 90 seconds. The notify unit's state tells an
    // agent that has not written yet from one that is not running.
    if (in.agent.empty()) {
        link_word = notify_active ? st.grey("no data yet (the agent just started)")
                                  : st.red("not connected (the agent is stopped)");
    } else {
        bool sc = base::true_member(in.agent, "status_connected");
        bool cc = base::true_member(in.agent, "commands_connected");
        if (sc && cc) link_word = st.green("connected") + " (status and commands)";
        else if (sc || cc)
            link_word = st.amber("partial") + " (status: " + (sc ? "yes" : "no") + ", commands: " + (cc ? "yes" : "no") +
                        ")";
        else link_word = st.red("not connected");
    }
    out.push_back(status_line("Ovrin", link_word));

    // Network
    std::string net = base::string_or_integer_member(in.link, "label");
    if (net.empty()) net = base::string_or_integer_member(in.link, "interface");
    if (net.empty()) net = "?";
    const ojson& speed = member(in.link, "speed_mbps");
    // Rounded to the nearest whole number, so 866.7 shows as "867 Mbps". An absent speed comes
    // back from member() as an object and adds nothing.
    if (speed.is_number()) net += " " + std::to_string(static_cast<long long>(std::llround(speed.get<double>()))) + " Mbps";
    out.push_back(status_line("Network", net));

    // Port
    std::string port;
    if (relayed) {
        // The endpoint in the agent's current record wins; the one in the credentials is used when
        // that record has none.
        std::string endpoint = base::string_or_integer_member(relay, "client_endpoint");
        if (endpoint.empty()) endpoint = base::string_or_integer_member(creds, "relay_endpoint");
        std::string ep_host = endpoint, number;
        // Splits at the last colon, so colons inside the host part stay there: "host:51820" gives
        // "host" and "UDP 51820". With no colon the whole text is the host and the label falls
        // back to "relay port".
        if (auto colon = endpoint.rfind(':'); colon != std::string::npos) {
            ep_host = endpoint.substr(0, colon);
            number = endpoint.substr(colon + 1);
        }
        std::string port_text = number.empty() ? "relay port" : "UDP " + number;
        // The coordinator's status record, as the notify agent writes it: the
        // tunnel had a recent handshake (online) or at least its interface is up.
        bool relay_ok = base::true_member(relay, "online") || base::true_member(relay, "up");
        // A stopped server outranks the relay's state, since the relay record may still say online
        // from shortly before.
        if (!in.server_up) port = port_text + sep + st.grey("reserved on the relay");
        else if (relay_ok)
            port = port_text + sep + st.green("through the Ovrin relay") + (ep_host.empty() ? "" : " (" + ep_host + ")");
        else port = port_text + sep + st.amber("connecting to the relay...");
    } else {
        // Only a port is shown: an agent.yaml of an older version may hold anything there.
        std::string port_text = "UDP " + std::to_string(relay::int_member(creds, "vpn_port", setup_cli::DEFAULT_PORT));
        std::string state;
        // A public IP on the machine itself is tested first because no router mapping is needed
        // then, so the UPnP record does not matter. After that each test relies on the one before:
        // current data, then a router, then an open port, and last the reason it is closed.
        if (base::string_or_integer_member(member(in.agent, "upnp"), "classification") == websocket::PUBLIC_IP_ON_HOST)
            state = st.green("reachable (public IP on this machine)");
        else if (!upnp_current) state = st.grey("no data from the port service");
        else if (!upnp_router) state = st.red("no UPnP on the router");
        else if (upnp_opened) state = st.green("open on the router");
        else {
            const ojson& errors = member(in.upnp, "errors");
            // Shows only the first error, cut to 50 characters to keep the line short; anything
            // but a non-empty list starting with a string falls through to the plain "closed"
            // text.
            if (errors.is_array() && !errors.empty() && errors[0].is_string())
                state = st.amber("error: " + base::first_chars(errors[0].get<std::string>(), 50));
            else state = st.amber("closed on the router");
        }
        port = port_text + sep + state;
    }
    out.push_back(status_line("Port", port));

    out.push_back(status_line("Public IP", in.public_ip.value_or("-") + sep + "local " + in.local_ip.value_or("-")));

    // Clients
    // Each client's sort key read once: thousands of clients are sorted.
    struct Row {
        // Points into in.clients instead of copying the record. This holds because in is const and
        // outlives the rows.
        const ojson* record;
        bool connected;
        std::string name;
    };
    std::vector<Row> clients;
    for (const auto& c : in.clients)
        if (c.is_object())
            clients.push_back({&c, base::true_member(c, "connected"), base::string_or_integer_member(c, "Name")});
    // Counted over the rows, so entries that are not objects are missing from both numbers.
    size_t connected = std::count_if(clients.begin(), clients.end(), [](const Row& c) { return c.connected; });
    out.push_back(status_line("Clients", std::to_string(connected) + " of " + std::to_string(clients.size()) +
                                             " connected"));
    // Connected clients come first, then names in byte order, so uppercase sorts before lowercase.
    // With A disconnected and B and C connected the order is B, C, A. Equal names keep the order
    // in which they arrived.
    std::stable_sort(clients.begin(), clients.end(), [](const Row& a, const Row& b) {
        if (a.connected != b.connected) return a.connected;
        return a.name < b.name;
    });
    // Measured in screen columns and not bytes, so names with accents or wide characters still
    // line up.
    size_t widest = 0;
    for (const Row& c : clients) widest = std::max(widest, display_width(c.name));
    for (const Row& c : clients) {
        std::string vip = base::string_or_integer_member(*c.record, "Virtual IP");
        // The state word is padded before it is coloured, so the escape codes never count towards
        // its width.
        out.push_back("      " + pad(c.name, widest) + "  " +
                      (c.connected ? st.green(pad("connected", 12)) : st.grey(pad("disconnected", 12))) + "  " +
                      pad(vip.empty() ? "-" : vip, 15) + " " + _hace(member(*c.record, "Last Handshake"), now));
    }
    if (clients.empty()) out.push_back("      No clients yet: create them on Ovrin or in the mobile app.");

    // Uses the same flag as the Server line, so the exit status and the text cannot disagree.
    if (!serving) {
        out.push_back("");
        out.push_back("The server is not serving. Start it with:  sudo ovrin start");
        r.code = PARADO;
    }
    return r;
}

// Nothing is queried here: each function does its work when gather_status() calls it, and a caller
// of run() can pass replacements instead.
StatusSources default_sources() {
    StatusSources s;
    s.interface_up = [](const std::string& iface) { return wireguard::tunnel::is_up(iface); };
    s.clients = [](const Settings& settings) { return wireguard::get_backend(settings)->connected_clients(); };
    s.link = [](const Settings&) { return netinfo::to_json(netinfo::link_info()); };
    s.public_ip = [](const Settings& settings, double timeout) { return netutil::get_public_ip(settings, timeout); };
    s.local_ip = [](const Settings& settings) { return netutil::get_local_ip(settings); };
    return s;
}

// Prefers what the agent has already recorded and asks the machine or the network only for what
// that record lacks. The agent's file therefore has to be read before the link and the two IPs are
// settled.
StatusInputs gather_status(const Settings& settings, bool quick, double now, const StatusSources& src) {
    StatusInputs in;
    in.credentials = credentials::load_agent_credentials(settings);
    // Leaves before any probe, so an unlinked machine answers without running systemctl or
    // touching the network.
    if (!in.credentials) return in;
    in.agent = read_fresh(settings.data_dir() / "estado.json", FRESCO_AGENTE, now);
    in.upnp = read_fresh(settings.upnp_conf().parent_path() / "upnp_estado.json", UPNP_FRESH, now);
    in.server_up = src.interface_up(settings.wg_interface());
    in.relay_up = src.interface_up("wg-relay");
    in.systemd = systemd_in_charge(settings);
    if (in.systemd) {
        // Runs systemctl twice for each unit. With --quiet the answer is in the exit status, which
        // is all unit_ok() looks at.
        for (const auto& u : _unidades(settings))
            in.units.push_back({u, unit_ok({"systemctl", "is-active", "--quiet", u}),
                                unit_ok({"systemctl", "is-enabled", "--quiet", u})});
    }
    const ojson& link = member(in.agent, "link");
    if (link.is_object() && !link.empty()) in.link = link;
    else {
        // A failure leaves an empty object, which render_status() shows as "?" instead of losing
        // the whole report.
        try {
            in.link = src.link(settings);
        } catch (const std::exception&) {
            in.link = ojson::object();
        }
    }
    // With quick set and no recorded address the public IP stays unset and shows as "-", which
    // avoids a lookup that may take up to its 4-second timeout. The local IP below is looked up in
    // either case.
    std::string pub = base::string_or_integer_member(in.agent, "public_ip");
    if (!pub.empty()) in.public_ip = pub;
    else if (!quick) in.public_ip = src.public_ip(settings, 4.0);
    std::string local = base::string_or_integer_member(in.agent, "local_ip");
    if (!local.empty()) in.local_ip = local;
    else in.local_ip = src.local_ip(settings);
    try {
        ojson clients = src.clients(settings);
        // Anything but an array becomes an empty one, since looping over a JSON object would treat
        // its values as clients. A backend that throws ends the same way, as "0 of 0 connected".
        in.clients = clients.is_array() ? std::move(clients) : ojson::array();
    } catch (const std::exception&) {
        in.clients = ojson::array();
    }
    return in;
}


}  // namespace ovrin::tandrel::cli
