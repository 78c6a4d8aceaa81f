// The shared widgets: as the dashboard puts them together, and one of each
// in every state they have.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

#include "screens.h"
#include "ui/icons.h"
#include "ui/lang.h"
#include "ui/styles.h"
#include "ui/widgets.h"

namespace ovrin::screenshots {

namespace {

namespace icons = ui::icons;
namespace styles = ui::styles;
namespace widgets = ui::widgets;

// The name becomes the Qt object name, which a stylesheet can select with #name. The frame has no
// parent yet: it belongs to the caller until a layout installed on a widget takes it in.
QFrame* card(const char* name = "card") {
    auto* frame = new QFrame;
    frame->setObjectName(name);
    return frame;
}

// Same contract as card(): styled through its object name, and without a parent until it is added
// to a layout.
QLabel* named(const QString& content, const char* name) {
    auto* label = new QLabel(content);
    label->setObjectName(name);
    return label;
}

// A null `name` leaves the object name unset, so no #name rule applies to the button. `colour`
// tints the icon only, and goes unused when `icon` is empty, as for the "linkish" button.
QPushButton* button(const QString& content, const char* name, const QString& icon, const char* colour) {
    auto* b = new QPushButton(content);
    if (name) b->setObjectName(name);
    if (!icon.isEmpty()) {
        b->setIcon(icons::icon(icon, colour, 16));
        b->setIconSize(QSize(16, 16));
    }
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Builds a table of `rows` rows but has sample data for two at most: 3 gives two clients and a
// blank row, 0 gives the headers alone. The texts are looked up here, once, so the language must
// be set before the call.
QTableWidget* clients_table(int rows) {
    auto* table = new QTableWidget(rows, 4);
    table->setHorizontalHeaderLabels({text("main.col_name"), text("main.col_state"), text("main.col_ip"),
                                      text("main.col_last")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setIconSize(QSize(16, 16));
    const char* names[] = {"laptop-casa", "movil-ana"};
    // The second bound keeps r inside names[], whatever number of rows was asked for.
    for (int r = 0; r < rows && r < 2; ++r) {
        // Row 0 is the connected client and row 1 the disconnected one, so both looks of the state
        // and last-seen columns appear.
        bool on = r == 0;
        table->setItem(r, 0, new QTableWidgetItem(icons::icon("laptop-fill", "#0ea2bd", 16), names[r]));
        auto* state = new QTableWidgetItem(
            on ? icons::icon("check-circle-fill", "#16a34a", 16) : icons::icon("circle-fill", "#c9d1da", 16),
            text(on ? "main.client_connected" : "main.client_disconnected"));
        state->setForeground(QColor(on ? "#15803d" : "#6b7280"));
        table->setItem(r, 1, state);
        table->setItem(r, 2, new QTableWidgetItem(icons::icon("diagram-3-fill", styles::MUTED, 16),
                                                  QString("10.8.0.%1").arg(r + 2)));
        table->setItem(r, 3, new QTableWidgetItem(icons::icon("clock-history", styles::MUTED, 16),
                                                  on ? "2026-12-21 10:42" : text("common.never")));
    }
    return table;
}

}  // namespace

// Builds the page from top to bottom with fixed sample values, then starts the spinner, shows the
// window, waits for the switch to settle and shoots. Widgets placed in the layouts become children
// of the window and go with it; hidden_table is the exception and is deleted by hand.
void widgets_dashboard(Camera& camera) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(text("main.window_title"));
    window->resize(900, 760);
    auto* page = new QVBoxLayout(window.get());
    page->setContentsMargins(28, 18, 28, 18);
    page->setSpacing(14);

    // Header.
    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    head->addWidget(new widgets::Brand(30, 22));
    head->addWidget(icons::icon_label("ubuntu", "#0189a1", 16));
    head->addWidget(new widgets::Badge("Linux", "pill"));
    head->addStretch(1);
    head->addWidget(new ui::lang::LanguageButton);
    head->addWidget(icons::icon_label("person-circle", styles::MUTED, 20));
    head->addWidget(named("ana@example.com", "subtitle"));
    // Kept in a variable because the spinner is attached to this button once the page is complete.
    auto* logout = button(text("main.logout"), "secondary", "box-arrow-right", styles::TEXT);
    head->addWidget(logout);
    page->addLayout(head);

    // The banner needs a callback, but nobody clicks it in a screenshot, so it is given an empty
    // one.
    auto* banner = new widgets::PlanBanner([] {});
    banner->show_info(text("main.plan_free_note"));
    page->addWidget(banner);

    // Hero card.
    auto* hero = card("hero");
    widgets::add_shadow(hero);
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(20, 14, 20, 14);
    hero_row->setSpacing(14);
    auto* left = new QVBoxLayout;
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(new icons::RoundIcon("shield-fill-check", "ok", 40));
    title_row->addWidget(named(text("main.state_running"), "heroTitle"), 1);
    left->addLayout(title_row);
    auto* sub = named(text("main.state_running_relay"), "heroSub");
    sub->setWordWrap(true);
    left->addWidget(sub);
    left->addSpacing(6);
    auto* pills = new QHBoxLayout;
    for (auto* pill : {new widgets::IconPill("circle-fill", text("main.badge_wg"), "ok", 8),
                       new widgets::IconPill("circle-fill", text("main.badge_link"), "ok", 8),
                       new widgets::IconPill("ethernet",
                                             text("main.pill_link_speed", {{"iface", "eth0"}, {"speed", 1000}}),
                                             "ok", 10)}) {
        // One fixed height keeps the three pills level, although the last one is built with 10
        // where the others have 8.
        pill->setFixedHeight(24);
        pills->addWidget(pill);
    }
    pills->addStretch(1);
    left->addLayout(pills);
    // The left column has the stretch, so it takes the spare width and the column of buttons stays
    // as narrow as its content allows.
    hero_row->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(6);
    auto* start = button(text("main.start"), nullptr, "play-fill", "#ffffff");
    // The card shows a running server, so Start is disabled and Stop is left enabled.
    start->setEnabled(false);
    auto* stop = button(text("main.stop"), "danger", "stop-fill", "#ffffff");
    right->addWidget(start);
    right->addWidget(stop);
    right->addWidget(button(text("main.reconnect"), "secondarySmall", "arrow-repeat", styles::MUTED));
    right->addWidget(button(text("main.unlink"), "secondarySmall", "plug-fill", styles::MUTED));
    right->addSpacing(2);
    auto* boot = new QHBoxLayout;
    boot->addStretch(1);
    boot->addWidget(named(text("main.autostart"), "switchLabel"));
    auto* autostart = new widgets::Switch;
    autostart->setChecked(true);
    boot->addWidget(autostart);
    right->addLayout(boot);
    hero_row->addLayout(right);
    page->addWidget(hero);

    // Stat tiles.
    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(12);
    auto* clients = new widgets::StatTile(text("main.tile_clients"), "0", {}, "people-fill");
    // Tiles are built with a starting value and then updated through set(), so the shot shows the
    // result of an update. One connected out of a total of 2 matches the two filled rows of the
    // table below.
    clients->set("1", text("main.tile_clients_detail", {{"total", 2}}), "ok");
    auto* link = new widgets::StatTile(text("main.tile_link"), "-", {}, "cloud-fill");
    link->set(text("main.link_connected"), text("main.link_connected_detail"), "ok", "cloud-check-fill");
    auto* port = new widgets::StatTile(text("main.tile_port"), "", {}, "router-fill");
    port->set(text("main.pill_port", {{"port", 51820}}), text("main.port_open"), "ok");
    auto* address = new widgets::StatTile(text("main.tile_ip"), "-", {}, "globe2");
    address->set("203.0.113.7", text("main.ip_cgnat"), "warn");
    // Equal stretch factors share the spare width evenly, whatever the length of each tile's text.
    for (auto* tile : {clients, link, port, address}) tiles->addWidget(tile, 1);
    page->addLayout(tiles);

    // Clients card: the table and, beside it, its skeleton.
    auto* clients_card = card();
    auto* clients_box = new QVBoxLayout(clients_card);
    clients_box->setContentsMargins(18, 14, 18, 14);
    clients_box->setSpacing(8);
    auto* clients_head = new QHBoxLayout;
    clients_head->addWidget(icons::icon_label("people-fill", "#0ea2bd", 18));
    clients_head->addWidget(named(text("main.clients_title"), "cardTitle"));
    // Counts the clients with data; the table beside the skeleton has a third row, which stays
    // blank.
    clients_head->addWidget(new widgets::CountBadge(2));
    clients_head->addStretch(1);
    clients_head->addWidget(icons::icon_label("info-circle-fill", styles::MUTED, 14));
    clients_head->addWidget(named(text("main.clients_hint"), "subtitle"));
    clients_box->addLayout(clients_head);
    auto* tables = new QHBoxLayout;
    tables->addWidget(clients_table(3), 1);
    // The skeleton is built on this empty table, which is put in no layout here and never shown.
    // It has to stay alive until the shot is taken, hence the delete at the very end of the
    // function.
    auto* hidden_table = clients_table(0);
    auto* skeleton = new widgets::FilasFantasma(hidden_table);
    skeleton->setMinimumHeight(150);
    tables->addWidget(skeleton, 1);
    clients_box->addLayout(tables, 1);
    page->addWidget(clients_card, 1);

    auto* spinner = new widgets::ButtonSpinner(logout, 16, 2, styles::PRIMARY);
    spinner->start();
    // shoot() would show the window too, but the wait comes before it and should run with the
    // window already on screen.
    window->show();
    // A checked switch has its knob at position 1.0, and waiting for that keeps a half-way knob
    // out of the picture. The result is ignored on purpose of the flow: after a time-out the shot
    // is still taken, and the camera has already counted the failure.
    camera.wait_until([&] { return autostart->position() == 1.0; }, 60000, "the switch's knob");
    camera.shoot("widgets-dashboard", window.get());
    delete hidden_table;
}

// Lays out one card per family of widgets, with the states side by side, and shoots once every
// switch has come to rest. Nothing here reacts to input; each state is set directly on its widget.
void widgets_states(Camera& camera) {
    auto window = std::make_unique<QWidget>();
    // A height of 10 is far less than the content needs. The layout's minimum size raises it when
    // the window is shown, so the height follows the sections instead of a number that must be
    // kept up to date.
    window->resize(900, 10);
    auto* page = new QVBoxLayout(window.get());
    page->setContentsMargins(24, 18, 24, 18);
    page->setSpacing(12);

    // Adds a titled card to the page at once and returns its inner layout for the caller to fill,
    // so the order of the calls is the order on screen.
    auto section = [&](const QString& title) {
        auto* frame = card();
        auto* box = new QVBoxLayout(frame);
        box->setContentsMargins(18, 12, 18, 14);
        box->setSpacing(10);
        box->addWidget(named(title, "cardTitle"));
        page->addWidget(frame);
        return box;
    };
    // The row joins its box before it has any widgets; those added later still get the card as
    // their parent, because the box is already installed on it.
    auto row = [](QVBoxLayout* box) {
        auto* r = new QHBoxLayout;
        r->setSpacing(10);
        box->addLayout(r);
        return r;
    };
    const QString tones[] = {"ok", "warn", "bad", "muted", "primary", "unknown"};

    // Badges, pills, round icons and count bubbles.
    auto* marks = section("Badge · IconPill · RoundIcon · CountBadge");
    auto* badges = row(marks);
    // Badge kinds are listed apart from the tones above: they include "pill" where the tones have
    // "primary".
    for (const char* kind : {"ok", "warn", "bad", "muted", "pill", "unknown"})
        badges->addWidget(new widgets::Badge(QString("%1 · %2").arg(text("main.badge_wg"), kind), kind));
    badges->addStretch(1);
    auto* pills = row(marks);
    // Each pill carries the name of its own tone as text, so the picture says which one is which.
    for (const QString& tone : tones) pills->addWidget(new widgets::IconPill("wifi", tone, tone));
    pills->addStretch(1);
    auto* rounds = row(marks);
    for (const QString& tone : tones) rounds->addWidget(new icons::RoundIcon("shield-fill-check", tone));
    rounds->addSpacing(20);
    // The values run from one digit to four and include the step from 99 to 100, where the width
    // of the text changes. The alignment lets each bubble keep its own height instead of filling
    // the row, which the round icons make taller.
    for (int n : {0, 7, 99, 100, 1234}) rounds->addWidget(new widgets::CountBadge(n), 0, Qt::AlignVCenter);
    rounds->addStretch(1);

    // Switches and buttons.
    auto* controls = section("Switch · QPushButton · ButtonSpinner · LanguageButton");
    auto* switches = row(controls);
    // Plain pointers for the wait at the end; the switches themselves belong to the window through
    // the layout.
    std::vector<widgets::Switch*> all_switches;
    // Gives four switches in this order: on, on but disabled, off, off but disabled.
    for (bool on : {true, false}) {
        for (bool enabled : {true, false}) {
            auto* s = new widgets::Switch;
            s->setChecked(on);
            s->setEnabled(enabled);
            all_switches.push_back(s);
            switches->addWidget(s);
            switches->addSpacing(8);
        }
    }
    // Set with its signals blocked, as the dashboard shows the system's state.
    auto* blocked = new widgets::Switch;
    blocked->blockSignals(true);
    blocked->setChecked(true);
    blocked->blockSignals(false);
    // This one is waited for as well: its knob has to reach 1.0 although no toggled signal went
    // out. If the knob moved only on that signal, the wait would time out and count as a failure.
    all_switches.push_back(blocked);
    switches->addWidget(blocked);
    switches->addStretch(1);
    auto* buttons = row(controls);
    // Created first but placed second in the row; the name is needed later, when the spinner is
    // attached to it.
    auto* busy = button(text("main.start"), nullptr, "play-fill", "#ffffff");
    buttons->addWidget(button(text("main.start"), nullptr, "play-fill", "#ffffff"));
    buttons->addWidget(busy);
    auto* disabled = button(text("main.start"), nullptr, "play-fill", "#ffffff");
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    buttons->addWidget(button(text("main.stop"), "danger", "stop-fill", "#ffffff"));
    auto* disabled_stop = button(text("main.stop"), "danger", "stop-fill", "#ffffff");
    disabled_stop->setEnabled(false);
    buttons->addWidget(disabled_stop);
    buttons->addStretch(1);
    auto* quiet = row(controls);
    quiet->addWidget(button(text("main.logout"), "secondary", "box-arrow-right", styles::TEXT));
    auto* disabled_secondary = button(text("main.logout"), "secondary", "box-arrow-right", styles::TEXT);
    disabled_secondary->setEnabled(false);
    quiet->addWidget(disabled_secondary);
    quiet->addWidget(button(text("main.reconnect"), "secondarySmall", "arrow-repeat", styles::MUTED));
    quiet->addWidget(button(text("main.unlink"), "secondarySmall", "plug-fill", styles::MUTED));
    quiet->addWidget(new ui::lang::LanguageButton);
    quiet->addWidget(button(text("main.logout"), "linkish", {}, styles::TEXT));
    quiet->addStretch(1);
    // Uses the spinner's default arguments, unlike the dashboard sample, which passes its own size
    // and colour.
    auto* spinner = new widgets::ButtonSpinner(busy);
    spinner->start();

    // Plan banners.
    auto* notices = section("PlanBanner");
    auto* info = new widgets::PlanBanner([] {});
    info->show_info(text("main.plan_free_note"));
    notices->addWidget(info);
    // The alert form takes a second text besides the message, where show_info() takes the message
    // alone.
    auto* alert = new widgets::PlanBanner([] {});
    alert->show_alert(text("main.plan_blocked"), text("main.plan_see_plans"));
    notices->addWidget(alert);

    // Labels and fields.
    auto* texts = section("QLabel · QLineEdit · QCheckBox");
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    int i = 0;
    // Each label is given one of these object names and also prints it, so a style can be found in
    // the picture by its name.
    for (const char* name : {"heroTitle", "heroSub", "title", "cardTitle", "subtitle", "fieldLabel", "kpi",
                             "kpiLabel", "switchLabel", "error", "link", "statusOk", "statusWarn", "statusBad",
                             "value", "brand"}) {
        // Fills three columns row by row: "kpiLabel" has i = 7 and lands in row 2, column 1; the
        // sixteenth name, "brand", has i = 15 and stands alone in row 5.
        grid->addWidget(named(QString("%1 · %2").arg(name, text("main.state_running")), name), i / 3, i % 3);
        ++i;
    }
    texts->addLayout(grid);
    auto* fields = row(texts);
    auto* email = new QLineEdit;
    // The field is left empty so that its placeholder shows, while the password field has content
    // to show the masking.
    email->setPlaceholderText(text("login.email_hint"));
    email->addAction(icons::icon("envelope-fill", styles::MUTED, 16), QLineEdit::LeadingPosition);
    fields->addWidget(email, 1);
    auto* password = new QLineEdit("secreto");
    password->setEchoMode(QLineEdit::Password);
    password->addAction(icons::icon("lock-fill", styles::MUTED, 16), QLineEdit::LeadingPosition);
    password->addAction(icons::icon("eye-fill", styles::MUTED, 16), QLineEdit::TrailingPosition);
    fields->addWidget(password, 1);
    auto* remember = new QCheckBox(text("login.remember"));
    remember->setChecked(true);
    fields->addWidget(remember);
    fields->addWidget(new QCheckBox(text("login.remember")));

    window->show();
    camera.wait_until(
        [&] {
            // Holds only when every switch is at its own end: 1.0 if checked, 0.0 if not. One
            // checked switch at 0.6 is enough to keep waiting. The comparison is exact, so a knob
            // that came to rest at 0.99 would use up the whole minute.
            for (auto* s : all_switches)
                if (s->position() != (s->isChecked() ? 1.0 : 0.0)) return false;
            return true;
        },
        60000, "the switches' knobs");
    camera.shoot("widgets-states", window.get());
}

// Takes two pictures, the closed button and then its open menu. The order matters: the first shot
// shows and lays out the window, which gives the button the height and screen position that the
// menu is placed by.
void widgets_language_menu(Camera& camera) {
    auto window = std::make_unique<QWidget>();
    auto* row = new QHBoxLayout(window.get());
    row->setContentsMargins(16, 16, 16, 16);
    auto* chooser = new ui::lang::LanguageButton;
    row->addWidget(chooser);
    camera.shoot("widgets-language-button", window.get());
    QMenu* menu = chooser->menu();
    // The point (0, height) is the button's lower left corner, so the menu opens right under it.
    // popup() returns at once, whereas exec() would block here until the menu was closed.
    menu->popup(chooser->mapToGlobal(QPoint(0, chooser->height())));
    camera.wait_until([&] { return menu->isVisible(); }, 60000, "the language menu");
    // A menu is a top-level window of its own, so this picture holds the menu without the button
    // behind it.
    camera.shoot("widgets-language-menu", menu);
    menu->hide();
}

}  // namespace ovrin::screenshots
