// What the dashboard shows for one reading of the server manager and the
// agent controller: the hero card's row, the badges and the link pill, which
// actions are enabled, the four tiles and the plan banner's mode. Plain rules
// over plain records, so the window only paints what comes out of here.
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
    integration::AgentStatus status;
    std::vector<integration::ClientRow> clients;  // none when they could not be read
};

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

struct DashboardLook {
    ToneText wg_badge;
    ToneText link_badge;
    HeroLook hero;
    LinkPillLook link_pill;
    bool start_enabled = false;
    bool stop_enabled = false;
    TileLook link_tile;
    TileLook port_tile;
    TileLook ip_tile;
    TileLook clients_tile;
    int connected = 0;  // clients connected now
    bool operator==(const DashboardLook&) const = default;
};

// The channels to the backend are both up and the agent runs.
bool linked(const integration::AgentStatus& status);

// Everything but the clients table, in the current language. `listen_port` is
// the configured WireGuard port; `install_hint` the manager's hint for a
// machine without WireGuard.
DashboardLook dashboard_look(const DashboardReading& reading, long long listen_port, const QString& install_hint);

// The plan banner for this status: "alert", "info" or "none"; nothing while
// the plan is not known yet (the banner stays as it is).
std::optional<std::string> plan_banner_mode(const integration::AgentStatus& status);

// The first `n` characters (not bytes) of `text`.
QString first_chars(const QString& text, int n);

}  // namespace ovrin::ui
