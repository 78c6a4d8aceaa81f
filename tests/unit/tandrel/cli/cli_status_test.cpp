/*
 * Checks the text and exit code of a status report built purely from values held in memory. Most
 * tests start from serving(), a linked machine where all sources answer, change one or two inputs,
 * pass them through render() to render_status(), and compare a single labelled line taken out by
 * line_of(). The clock, host name and architecture are fixed by render(), so ages and headers come
 * out the same on each run. A few tests compare whole reports or the last lines, which also pins
 * order, blank lines and column widths.
 */
#include <gtest/gtest.h>

#include "tandrel/cli/cli.h"
#include "tandrel/cli/status.h"
#include "tandrel/cli/cli_internal.h"

namespace ovrin::tandrel::cli {
namespace {

using detail::_hace;

// Being a double, it makes every NOW - x below a floating-point value, while the plain 0 and -5
// cases are integers, so both kinds of number reach _hace.
constexpr double NOW = 1'800'000'000;

// The cases sit on both sides of the limits: 179 seconds is still "now" and 180 becomes 3 min.
// Larger ages are rounded down, so 3599 s gives 59 min, 5400 s gives 1 h and 86399 s gives 23 h.
// Zero, negative, null and non-numeric values all give "never"; the string would be 16 min ago if
// it were converted to a number.
TEST(CliHace, AgeOfAHandshake) {
    struct Case {
        ojson value;
        const char* text;
    } cases[] = {
        {"1799999000", "never"},  // not a number
        {nullptr, "never"},
        {0, "never"},
        {-5, "never"},
        {NOW - 90, "now"},
        {NOW - 179, "now"},
        {NOW - 180, "3 min ago"},
        {NOW - 3599, "59 min ago"},
        {NOW - 90 * 60, "1 h ago"},
        {NOW - 86399, "23 h ago"},
        {NOW - 3 * 86400 - 5, "3 days ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(_hace(c.value, NOW), c.text) << c.value.dump();
}

// The value starts at offset 17: two spaces of indent plus a label padded to 15. line_of() cuts at
// the same offset, so changing the label width means changing it there too.
TEST(CliStatus, LineLayoutAndShortNames) {
    EXPECT_EQ(status_line("Port", "x"), "  Port           x");
    EXPECT_EQ(status_line("Public IP", "1"), "  Public IP      1");
    EXPECT_EQ(short_name("wg-quick@wg0"), "tunnel");
    EXPECT_EQ(short_name("ovrin-upnp"), "upnp");
    EXPECT_EQ(short_name("ovrin-notify"), "notify");
}

// A machine that serves directly, with every source answering.
StatusInputs serving() {
    // Returned by value, so a test can alter its copy without affecting another test or case.
    StatusInputs in;
    in.credentials = ojson{{"device_token", "t"}, {"email", "ana@example.com"}, {"vpn_name", "Casa"}, {"vpn_port", 51999}};
    in.agent = {{"ts", NOW - 10}, {"status_connected", true}, {"commands_connected", true}, {"upnp", {{"classification", "open"}}}};
    in.upnp = {{"router", true}, {"opened", {"VPN UDP/51999"}}, {"closed", ojson::array()}, {"errors", ojson::array()}, {"ts", NOW}};
    in.server_up = true;
    in.systemd = true;
    // Tests below reach these units by position: 0 is the tunnel, 1 is upnp and 2 is notify.
    // Reordering them would make those tests change the wrong unit.
    in.units = {{"wg-quick@wg0", true, true}, {"ovrin-upnp", true, true}, {"ovrin-notify", true, true}};
    in.link = {{"interface", "eth0"}, {"label", "eth0"}, {"kind", "ethernet"}, {"speed_mbps", 1000}};
    in.public_ip = "203.0.113.7";
    in.local_ip = "192.168.1.20";
    // Deliberately not in the order of the report, which shows phone-ana (30 s ago), laptop (90
    // min ago) and then tablet (no handshake).
    in.clients = {
        {{"Name", "tablet"}, {"Virtual IP", "10.8.0.3"}, {"Last Handshake", 0}, {"connected", false}},
        {{"Name", "phone-ana"}, {"Virtual IP", "10.8.0.2"}, {"Last Handshake", NOW - 30}, {"connected", true}},
        {{"Name", "laptop"}, {"Virtual IP", "-"}, {"Last Handshake", NOW - 90 * 60}, {"connected", false}},
    };
    return in;
}

// The first Style flag turns on colour escapes and the second the middle dot as separator. The
// default has no colour but keeps the dot, so expected lines can be written as plain text.
Report render(const StatusInputs& in, Style st = {false, true}) { return render_status(in, st, "vps1", "x86_64", NOW); }

// The value of one labelled line.
std::string line_of(const Report& r, const std::string& label) {
    // The two-space indent keeps the label "Ovrin" from matching the "Ovrin Server" header, which
    // has none.
    std::string prefix = "  " + label;
    // The label must be followed by a space, so a label that merely begins another one does not
    // match. A line with nothing after offset 17 counts as absent, and the text returned for an
    // absent line makes the failed comparison name the label.
    for (const auto& l : r.lines)
        if (l.rfind(prefix, 0) == 0 && l.size() > 17 && l[prefix.size()] == ' ') return l.substr(17);
    return "<no " + label + " line>";
}

// The one full comparison of a linked report. It fixes the order of the lines and the padding of
// the client table, which the single-line tests cannot see.
TEST(CliStatus, ServingMachineExactly) {
    Report r = render(serving());
    EXPECT_EQ(r.code, OK);
    std::vector<std::string> expected = {
        "Ovrin Server  vps1 (x86_64)",
        "  Account        ana@example.com  \u00b7  server \"Casa\"",
        "  Services       tunnel active  \u00b7  upnp port open  \u00b7  notify active  \u00b7  start at boot: yes",
        "  Server         running",
        "  Ovrin          connected (status and commands)",
        "  Network        eth0 1000 Mbps",
        "  Port           UDP 51999  \u00b7  open on the router",
        "  Public IP      203.0.113.7  \u00b7  local 192.168.1.20",
        "  Clients        1 of 3 connected",
        "      phone-ana  connected     10.8.0.2        now",
        "      laptop     disconnected  -               1 h ago",
        "      tablet     disconnected  10.8.0.3        never",
    };
    EXPECT_EQ(r.lines, expected);
}

TEST(CliStatus, PlainOutputAndAsciiSeparator) {
    Report plain = render(serving(), {false, false});
    // Neither escapes nor the non-ASCII dot may appear on any line, not just on the ones with
    // known text.
    for (const auto& l : plain.lines) {
        EXPECT_EQ(l.find('\033'), std::string::npos) << l;
        EXPECT_EQ(l.find("\u00b7"), std::string::npos) << l;
    }
    EXPECT_EQ(line_of(plain, "Port"), "UDP 51999  |  open on the router");

    Report tty = render(serving(), {true, true});
    EXPECT_EQ(line_of(tty, "Server"), "\033[32mrunning\033[0m");
    EXPECT_EQ(tty.lines[0], "\033[1mOvrin Server\033[0m  \033[90mvps1 (x86_64)\033[0m");
    // The padding to 12, the length of "disconnected", lies inside the colour codes. Padding after
    // colouring would count the invisible escape characters and shift the address column.
    EXPECT_EQ(tty.lines[9], "      phone-ana  \033[32mconnected   \033[0m  10.8.0.2        now");
}

TEST(CliStatus, NotLinked) {
    // Default inputs hold no credentials, and that alone ends the report after the account line
    // and the setup hint; the services, network and client lines are left out.
    StatusInputs in;
    Report r = render(in);
    EXPECT_EQ(r.code, SIN_VINCULAR);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Ovrin Server  vps1 (x86_64)", "  Account        not linked", "",
                                                 "Link this machine with:  sudo ovrin setup -e you@example.com"}));
}

TEST(CliStatus, WithoutSystemdNothingServes) {
    StatusInputs in = serving();
    // server_up stays true from serving(), yet the report must say stopped: without systemd that
    // flag is not enough. The Ovrin line still reads connected because it follows the agent's
    // data, which is unchanged.
    in.systemd = false;
    in.units.clear();
    Report r = render(in);
    EXPECT_EQ(line_of(r, "Services"), "systemd not available");
    EXPECT_EQ(line_of(r, "Server"), "stopped");
    EXPECT_EQ(line_of(r, "Ovrin"), "connected (status and commands)");
    EXPECT_EQ(r.code, PARADO);
    EXPECT_EQ(r.lines.back(), "The server is not serving. Start it with:  sudo ovrin start");
    // A blank line separates the hint from the report.
    EXPECT_EQ(r.lines[r.lines.size() - 2], "");
}

// Only an inactive unit changes the exit code to PARADO. A unit that is not enabled, or a port
// that is not open, alters the text and still returns OK. One unit out of three not enabled is
// enough for "start at boot: no", and relay_up hides the UPnP result even though serving() has the
// port open.
TEST(CliStatus, ServicesLine) {
    struct Case {
        const char* what;
        std::function<void(StatusInputs&)> change;
        std::string services;
        int code;
    } cases[] = {
        {"a stopped unit", [](StatusInputs& in) { in.units[2].active = false; },
         "tunnel active  ·  upnp port open  ·  notify stopped  ·  start at boot: yes", PARADO},
        {"one unit not enabled", [](StatusInputs& in) { in.units[0].enabled = false; },
         "tunnel active  ·  upnp port open  ·  notify active  ·  start at boot: no", OK},
        {"upnp stopped", [](StatusInputs& in) { in.units[1].active = false; },
         "tunnel active  ·  upnp stopped  ·  notify active  ·  start at boot: yes", PARADO},
        {"relayed by interface", [](StatusInputs& in) { in.relay_up = true; },
         "tunnel active  ·  upnp not used (relay)  ·  notify active  ·  start at boot: yes", OK},
        {"no upnp state yet", [](StatusInputs& in) { in.upnp = ojson::object(); },
         "tunnel active  ·  upnp starting  ·  notify active  ·  start at boot: yes", OK},
        {"no router", [](StatusInputs& in) { in.upnp["router"] = false; },
         "tunnel active  ·  upnp no UPnP router  ·  notify active  ·  start at boot: yes", OK},
        {"nothing opened", [](StatusInputs& in) { in.upnp["opened"] = ojson::array(); },
         "tunnel active  ·  upnp port not open  ·  notify active  ·  start at boot: yes", OK},
    };
    for (const auto& c : cases) {
        // Fresh inputs for each case, so that one change does not carry over into the next.
        StatusInputs in = serving();
        c.change(in);
        Report r = render(in);
        EXPECT_EQ(line_of(r, "Services"), c.services) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
}

// An empty agent object has two readings, told apart by whether the notify unit is active: just
// started, or stopped. Once there is data, the two connection flags decide, and a mixed pair is
// spelled out as partial.
TEST(CliStatus, OvrinLine) {
    struct Case {
        ojson agent;
        bool notify_active;
        const char* text;
    } cases[] = {
        {ojson::object(), true, "no data yet (the agent just started)"},
        {ojson::object(), false, "not connected (the agent is stopped)"},
        {{{"status_connected", true}, {"commands_connected", false}}, true, "partial (status: yes, commands: no)"},
        {{{"status_connected", false}, {"commands_connected", true}}, true, "partial (status: no, commands: yes)"},
        {{{"status_connected", false}, {"commands_connected", false}}, true, "not connected"},
    };
    for (const auto& c : cases) {
        StatusInputs in = serving();
        in.agent = c.agent;
        in.units[2].active = c.notify_active;
        EXPECT_EQ(line_of(render(in), "Ovrin"), c.text) << c.agent.dump();
    }
}

// With no UPnP data, a public address on the host still counts as reachable, while the same empty
// data without that classification gives "no data". A missing vpn_port falls back to 51820.
TEST(CliStatus, DirectPortLine) {
    struct Case {
        const char* what;
        std::function<void(StatusInputs&)> change;
        std::string port;
    } cases[] = {
        {"public IP on the host",
         [](StatusInputs& in) { in.agent["upnp"] = {{"classification", "public_ip_on_host"}}; in.upnp = ojson::object(); },
         "UDP 51999  ·  reachable (public IP on this machine)"},
        {"no port service data", [](StatusInputs& in) { in.upnp = ojson::object(); },
         "UDP 51999  ·  no data from the port service"},
        {"no router", [](StatusInputs& in) { in.upnp["router"] = false; }, "UDP 51999  ·  no UPnP on the router"},
        {"closed", [](StatusInputs& in) { in.upnp["opened"] = ojson::array(); }, "UDP 51999  ·  closed on the router"},
        {"error cut to 50",
         [](StatusInputs& in) {
             // An empty list alone would give "closed on the router", as in the case above; the
             // error added next takes its place.
             in.upnp["opened"] = ojson::array();
             // The message is cut after 50 characters, which falls just after the "t" of "this".
             in.upnp["errors"] = {"VPN: 718 ConflictInMappingEntry: the router maps this port to another host"};
         },
         "UDP 51999  ·  error: VPN: 718 ConflictInMappingEntry: the router maps t"},
        {"default port", [](StatusInputs& in) { in.credentials->erase("vpn_port"); },
         "UDP 51820  ·  open on the router"},
    };
    for (const auto& c : cases) {
        StatusInputs in = serving();
        c.change(in);
        EXPECT_EQ(line_of(render(in), "Port"), c.port) << c.what;
    }
}

// Either online or up is enough for "through the Ovrin relay"; with both false the line says
// connecting. The port is split from the endpoint at the colon, so relay1.example.net:40123 gives
// UDP 40123, and an endpoint without a port gives just "relay port". With the server down, the
// port is shown as reserved.
TEST(CliStatus, RelayedPortLine) {
    struct Case {
        ojson relay;
        std::string creds_endpoint;
        bool server_up;
        std::string port;
    } cases[] = {
        // the relay member is the coordinator's status record
        {{{"mode", "relay"}, {"online", true}, {"up", true}, {"client_endpoint", "relay1.example.net:40123"}}, "",
         true, "UDP 40123  ·  through the Ovrin relay (relay1.example.net)"},
        {{{"mode", "relay"}, {"online", false}, {"up", true}, {"client_endpoint", nullptr}},
         "relay2.example.net:40999", true, "UDP 40999  ·  through the Ovrin relay (relay2.example.net)"},
        {{{"mode", "relay"}, {"online", false}, {"up", false}, {"client_endpoint", "relay1.example.net"}}, "", true,
         "relay port  ·  connecting to the relay..."},
        {{{"mode", "relay"}, {"online", true}, {"up", true}, {"client_endpoint", "relay1.example.net:40123"}}, "",
         false, "UDP 40123  ·  reserved on the relay"},
        {{{"mode", "relay"}, {"online", true}}, "", true, "relay port  ·  through the Ovrin relay"},
    };
    for (const auto& c : cases) {
        StatusInputs in = serving();
        in.agent["relay"] = c.relay;
        // Second source for the endpoint, used when the agent's record has null there. Adding it
        // only when set leaves the key absent in the other cases.
        if (!c.creds_endpoint.empty()) (*in.credentials)["relay_endpoint"] = c.creds_endpoint;
        in.server_up = c.server_up;
        EXPECT_EQ(line_of(render(in), "Port"), c.port) << c.relay.dump();
    }
}

// Optional inputs that are absent must still give a complete line: "?" for the empty email,
// "Ovrin" for the missing server name, and "-" for each address. A link with only an interface
// shows that name and no speed.
TEST(CliStatus, NetworkAddressesAndClientsFallBacks) {
    StatusInputs in = serving();
    in.link = {{"interface", "wlan0"}};
    in.public_ip.reset();
    in.local_ip.reset();
    in.clients = ojson::array();
    in.credentials = ojson{{"device_token", "t"}, {"email", ""}};
    Report r = render(in);
    EXPECT_EQ(line_of(r, "Account"), "?  ·  server \"Ovrin\"");
    EXPECT_EQ(line_of(r, "Network"), "wlan0");
    EXPECT_EQ(line_of(r, "Public IP"), "-  ·  local -");
    EXPECT_EQ(line_of(r, "Clients"), "0 of 0 connected");
    EXPECT_EQ(r.lines.back(), "      No clients yet: create them on Ovrin or in the mobile app.");

    // Reuses the inputs already changed above; with no interface name left either, the line falls
    // back to "?".
    in.link = ojson::object();
    EXPECT_EQ(line_of(render(in), "Network"), "?");
}

}  // namespace
}  // namespace ovrin::tandrel::cli
