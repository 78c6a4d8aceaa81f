// What the dashboard shows for one reading of the server manager and the
// agent controller: the situation the server is in, and from it the hero
// card's row, the badges and the link pill, which actions are enabled (with
// why not), the four tiles, the tray and the plan banner's mode. Plain rules
// over plain records, so the window only paints what comes out of here. The
// table of situations and what each shows is in docs/dashboard-situations.md.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "integration/agent.h"

namespace ovrin::ui {

// One reading, taken off the window thread.
struct DashboardReading {
    bool installed = false;      // the WireGuard tools are there
    bool running = false;        // installed, and the tunnel is up
    bool config_exists = false;  // the server .conf exists
    bool unlinked = false;       // this machine holds no link to the signed-in account
    integration::AgentStatus status;
    std::vector<integration::ClientRow> clients;  // none when they could not be read
};

// What the workflows know beyond a reading.
struct FlowFacts {
    bool signing_out = false;   // a sign-out or uninstall in progress...
    bool leaving = false;       // ...that also leaves the machine (it serves the account)
    bool starting = false;
    bool stopping = false;      // a stop, unlink or leave in progress
    bool configuring = false;   // asking Ovrin, registering or moving
    bool no_rights = false;     // the program runs without administrator rights
    bool foreign = false;       // the account's server is another machine, or the user said no to this one
    bool operator==(const FlowFacts&) const = default;
};

// One situation of the server, the first that holds in this order.
enum class Situation {
    signing_out,
    wireguard_missing,
    no_rights,
    stopping,
    starting,
    foreign,            // not this account's server
    not_linked,
    stopped,
    backend_lost,       // serving, but the channels to Ovrin are down
    relay_not_in_plan,  // serving, the network needs the relay and the plan excludes it
    relay_active,
    running_direct,
};

// The tray's four looks.
enum class TrayState { running, stopped, offline, attention };

// A text with its tone ("ok", "warn", "bad", "muted").
struct ToneText {
    QString text;
    QString tone;
    bool operator==(const ToneText&) const = default;
};

// A tile's value and detail; an empty kind is the tile's neutral teal, an
// empty icon the tile's own.
struct TileLook {
    QString value;
    QString detail;
    QString kind;
    QString icon;
    bool operator==(const TileLook&) const = default;
};

struct HeroLook {
    QString icon;
    QString tone;
    QString title;
    QString subtitle;  // shown only when not empty
    bool operator==(const HeroLook&) const = default;
};

struct LinkPillLook {
    bool visible = false;
    bool wifi = false;
    QString name;  // the link's label, else its interface
    QString text;
    QString icon;
    QString tone;
    QString tooltip;
    bool operator==(const LinkPillLook&) const = default;
};

// A button's state; the tip says why when it is off.
struct ActionLook {
    bool enabled = false;
    QString tip;
    bool operator==(const ActionLook&) const = default;
};

struct TrayLook {
    TrayState state = TrayState::stopped;
    QString tooltip;  // the program's name and the state line
    QString line;     // the menu's state line
    bool operator==(const TrayLook&) const = default;
};

struct DashboardLook {
    Situation situation = Situation::stopped;
    ToneText wg_badge;
    ToneText link_badge;
    HeroLook hero;
    LinkPillLook link_pill;
    bool start_enabled = false;
    bool stop_enabled = false;
    QString manage_off;  // why Start and Stop are off when nothing can be managed, else empty
    ActionLook reconnect;
    ActionLook unlink;
    TrayLook tray;
    TileLook link_tile;
    TileLook port_tile;
    TileLook ip_tile;
    TileLook clients_tile;
    int connected = 0;  // clients connected now
    bool operator==(const DashboardLook&) const = default;
};

// The channels to the backend are both up and the agent runs.
bool linked(const integration::AgentStatus& status);

Situation situation(const DashboardReading& reading, const FlowFacts& facts);

// Everything but the clients table, in the current language. `listen_port` is
// the configured WireGuard port; `hints` the manager's hint for a machine
// without WireGuard and how to start the program with rights.
struct Hints {
    QString install;
    QString elevation;
};
DashboardLook dashboard_look(const DashboardReading& reading, long long listen_port, const Hints& hints,
                             const FlowFacts& facts = {});

// The plan banner for this status: "alert", "info" or "none"; nothing while
// it cannot be told yet (the plan, or for a plan without the relay the
// network's diagnosis and the router's answer, still unknown): the banner
// then stays as it is, so it never flips while a check runs.
std::optional<std::string> plan_banner_mode(const integration::AgentStatus& status);

// The network needs the relay and the plan excludes it: the banner's alert.
bool relay_needed_not_in_plan(const integration::AgentStatus& status);

// The first `n` characters (not bytes) of `text`.
QString first_chars(const QString& text, int n);

}  // namespace ovrin::ui
