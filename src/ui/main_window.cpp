#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <utility>

#include "base/log.h"
#include "integration/agent.h"
#include "shell/mac_launcher.h"
#include "shell/platform_utils.h"
#include "ui/activity_text.h"
#include "ui/assets.h"
#include "ui/dashboard_banner_file.h"
#include "ui/dashboard_clients.h"
#include "ui/dashboard_reader.h"
#include "ui/icons.h"
#include "ui/lang.h"
#include "ui/qr_dialog.h"
#include "ui/styles.h"
#include "ui/text.h"
#include "ui/tray_icon.h"
#include "ui/widgets.h"
#include "shell/wireguard/manager.h"

namespace ovrin::ui {

namespace {

base::Logger log() { return base::logger("ui.main_window"); }

constexpr char PLATFORM_ICON_COLOR[] = "#0189a1";
constexpr char CLIENTS_ICON_COLOR[] = "#0ea2bd";
constexpr int LOG_HEIGHT = 130;
constexpr int STACK_MIN_HEIGHT = 88;
// Appended directly to the backend's base address, hence the leading slash.
constexpr char PLANS_PATH[] = "/plans/?service=ovrin&reason=no-upnp";

// The e-mail wins over the username; a key that is absent, not text or empty is passed over. With
// neither usable, or a record that is not an object, the name is empty.
QString user_name(const ojson& user) {
    for (const char* key : {"email", "username"})
        if (user.is_object() && user.contains(key) && user[key].is_string() && !user[key].get<std::string>().empty())
            return QString::fromStdString(user[key].get<std::string>());
    return {};
}

QString platform_icon() {
    std::string system = shell::platform_utils::system_name();
    if (system == "Darwin") return "apple";
    if (system == "Linux") return "ubuntu";
    return "windows";
}

QLabel* named_label(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    return label;
}

// A null `name` leaves the object name unset, so the button gets none of the styles chosen by
// name; the start button is made this way.
QPushButton* action_button(const QString& icon, const QString& colour, const char* name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    if (name) button->setObjectName(name);
    button->setIcon(icons::icon(icon, colour, 16));
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The platform's server manager; a machine without one gets the bare base,
// which answers "not installed".
std::shared_ptr<wireguard::BaseManager> platform_manager(const shell::Config& config) {
    try {
        return wireguard::WireGuardManager(config);
    } catch (const std::exception& e) {
        log()->warn("{}", e.what());
        return std::make_shared<wireguard::BaseManager>(config);
    }
}

// Room for a handful of client rows below the cards and for the tiles'
// details, and for all of `content` (a banner too), within the screen.
QSize initial_size(QSize content) {
    QSize size = QSize(1040, 900).expandedTo(content);
    if (QScreen* screen = QGuiApplication::primaryScreen()) size = size.boundedTo(screen->availableGeometry().size());
    return size;
}

}  // namespace

MainWindow::MainWindow(const shell::Config& config, ClientPtr client, QWidget* parent)
    : MainWindow(config, std::move(client), MainWindowParts{}, parent) {}

MainWindow::MainWindow(const shell::Config& config, ClientPtr client, MainWindowParts parts, QWidget* parent)
    : QMainWindow(parent), config_(config), client_(std::move(client)) {
    // 1. The two sources, and the workflows over them.
    wg_ = parts.wg ? std::move(parts.wg) : platform_manager(config_);
    agent_ = parts.agent ? std::move(parts.agent) : std::make_shared<integration::AgentController>(config_, client_);
    account_name_ = client_ ? user_name(client_->user()) : QString();
    const bool rights = parts.has_rights ? parts.has_rights() : shell::platform_utils::is_admin();
    flows_ = new ServerFlows(config_, client_, wg_, agent_, rights, this);
    if (!parts.read)
        parts.read = [wg = wg_, agent = agent_] { return read_dashboard(*wg, *agent); };
    reader_ = new DashboardReader(std::move(parts.read), this);
    connect(reader_, &DashboardReader::read, this, &MainWindow::paint_status);
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(REFRESH_MS);
    connect(status_timer_, &QTimer::timeout, this, &MainWindow::refresh_status);

    // 2-4. Layout in the current language, the saved plan banner, the minimum height.
    build_layout();
    retranslate(false);
    restore_banner();
    adjust_min_height();
    resize(initial_size(ui_.scroll->widget()->minimumSizeHint()).expandedTo(minimumSize()));
    // 5. The tray; then the workflows get their buttons.
    build_tray();
    connect_flows();
    // 6-7.
    paint_boot_switch();
    refresh_status();
    status_timer_->start();
    // 9-10.
    if (parts.run_opening) flows_->open();
}

MainWindow::~MainWindow() { status_timer_->stop(); }

// ---- Layout ----

void MainWindow::build_layout() {
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(28, 18, 28, 18);
    column->setSpacing(14);
    column->addWidget(build_header());
    ui_.banner = new widgets::PlanBanner([this] { open_plans_page(); }, central);
    column->addWidget(ui_.banner);
    column->addWidget(build_hero());
    column->addLayout(build_tiles());
    column->addWidget(build_clients_card(), 1);
    build_log(column);
    // Below the content's own minimum (a small laptop screen, a banner at
    // 125 %) the window scrolls instead of squeezing cards into each other.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("mainScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(central);
    ui_.scroll = scroll;
    setCentralWidget(scroll);
}

QWidget* MainWindow::build_header() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new widgets::Brand(30, 22, header));
    row->addWidget(icons::icon_label(platform_icon(), PLATFORM_ICON_COLOR, 16, header));
    ui_.platform = new widgets::Badge(QString::fromStdString(shell::platform_utils::platform_name()), "pill", header);
    row->addWidget(ui_.platform);
    row->addStretch(1);
    ui_.language = new lang::LanguageButton(header);
    // The button makes the new language current before it emits changed(), so the texts fetched
    // here are already the new ones. The refresh then brings a new reading as well.
    connect(ui_.language, &lang::LanguageButton::changed, this, [this] { retranslate(true); });
    row->addWidget(ui_.language);
    row->addWidget(icons::icon_label("person-circle", styles::MUTED, 20, header));
    ui_.account = named_label("subtitle", header);
    ui_.account->setTextFormat(Qt::PlainText);  // the backend's record: never markup
    ui_.account->setText(account_name_);
    row->addWidget(ui_.account);
    ui_.logout = action_button("box-arrow-right", styles::TEXT, "secondary", header);
    ui_.logout_spinner = new widgets::ButtonSpinner(ui_.logout, 16, 2, styles::PRIMARY);
    row->addWidget(ui_.logout);
    return header;
}

QWidget* MainWindow::build_hero() {
    auto* hero = new QFrame(this);
    hero->setObjectName("hero");
    widgets::add_shadow(hero);
    auto* row = new QHBoxLayout(hero);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(14);

    // The left column stays together, centred beside the taller column of actions.
    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    left->addStretch(1);
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(12);
    ui_.hero_icon = new icons::RoundIcon("shield-fill-check", "muted", 40, hero);
    title_row->addWidget(ui_.hero_icon);
    ui_.hero_title = named_label("heroTitle", hero);
    title_row->addWidget(ui_.hero_title, 1);
    left->addLayout(title_row);
    ui_.hero_sub = named_label("heroSub", hero);
    ui_.hero_sub->setWordWrap(true);
    left->addWidget(ui_.hero_sub);
    left->addSpacing(6);
    auto* pills = new QHBoxLayout;
    pills->setSpacing(8);
    ui_.wg_badge = new widgets::IconPill("circle-fill", {}, "muted", 8, hero);
    ui_.link_badge = new widgets::IconPill("circle-fill", {}, "muted", 8, hero);
    ui_.link_pill = new widgets::IconPill("ethernet", {}, "muted", 10, hero);
    for (auto* pill : {ui_.wg_badge, ui_.link_badge, ui_.link_pill}) {
        pill->setFixedHeight(24);
        pill->text_label()->setTextFormat(Qt::PlainText);  // interface names come from the system
        pills->addWidget(pill);
    }
    // Stays hidden until a reading has a link to show; paint_status() decides that on every
    // reading.
    ui_.link_pill->hide();
    pills->addStretch(1);
    left->addLayout(pills);
    left->addStretch(1);
    row->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(6);
    ui_.start = action_button("play-fill", "#ffffff", nullptr, hero);
    ui_.start_spinner = new widgets::ButtonSpinner(ui_.start);
    ui_.stop = action_button("stop-fill", "#ffffff", "danger", hero);
    ui_.stop_spinner = new widgets::ButtonSpinner(ui_.stop);
    ui_.reconnect = action_button("arrow-repeat", styles::MUTED, "secondarySmall", hero);
    ui_.unlink = action_button("plug-fill", styles::MUTED, "secondarySmall", hero);
    for (QPushButton* b : {ui_.start, ui_.stop, ui_.reconnect, ui_.unlink}) right->addWidget(b);
    right->addSpacing(2);
    auto* boot = new QHBoxLayout;
    boot->setSpacing(8);
    boot->addStretch(1);
    ui_.autostart_label = named_label("switchLabel", hero);
    boot->addWidget(ui_.autostart_label);
    ui_.autostart = new widgets::Switch(40, 22, hero);
    boot->addWidget(ui_.autostart);
    right->addLayout(boot);
    right->addStretch(1);
    row->addLayout(right);
    return hero;
}

QLayout* MainWindow::build_tiles() {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    ui_.tile_clients = new widgets::StatTile({}, "0", {}, "people-fill", this);
    ui_.tile_link = new widgets::StatTile({}, "-", {}, "cloud-fill", this);
    ui_.tile_port = new widgets::StatTile({}, {}, {}, "router-fill", this);
    ui_.tile_ip = new widgets::StatTile({}, "-", {}, "globe2", this);
    for (auto* tile : {ui_.tile_clients, ui_.tile_link, ui_.tile_port, ui_.tile_ip}) {
        // Addresses and router errors come from outside.
        tile->value->setTextFormat(Qt::PlainText);
        tile->detail->setTextFormat(Qt::PlainText);
        row->addWidget(tile, 1);
    }
    return row;
}

QWidget* MainWindow::build_clients_card() {
    auto* card = new QFrame(this);
    card->setObjectName("card");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(8);

    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(icons::icon_label("people-fill", CLIENTS_ICON_COLOR, 18, card));
    ui_.clients_title = named_label("cardTitle", card);
    head->addWidget(ui_.clients_title);
    ui_.clients_count = new widgets::CountBadge(0, card);
    head->addWidget(ui_.clients_count, 0, Qt::AlignVCenter);
    head->addStretch(1);
    head->addWidget(icons::icon_label("info-circle-fill", styles::MUTED, 14, card));
    ui_.clients_hint = named_label("subtitle", card);
    head->addWidget(ui_.clients_hint);
    column->addLayout(head);

    ui_.clients_stack = new QStackedWidget(card);
    // The stack and its empty page show the card's white, not the window's grey.
    ui_.clients_stack->setObjectName("clientsStack");
    ui_.clients_stack->setStyleSheet("#clientsStack, #clientsEmpty { background-color: transparent; }");
    auto* empty = new QWidget(ui_.clients_stack);
    empty->setObjectName("clientsEmpty");
    auto* empty_column = new QVBoxLayout(empty);
    empty_column->setContentsMargins(0, 18, 0, 18);
    empty_column->setSpacing(3);
    empty_column->addStretch(1);
    empty_column->addWidget(new icons::RoundIcon("people-fill", "muted", 32, empty), 0, Qt::AlignHCenter);
    ui_.empty_title = named_label("cardTitle", empty);
    ui_.empty_title->setAlignment(Qt::AlignCenter);
    empty_column->addWidget(ui_.empty_title);
    ui_.empty_sub = named_label("subtitle", empty);
    ui_.empty_sub->setAlignment(Qt::AlignCenter);
    ui_.empty_sub->setWordWrap(true);
    empty_column->addWidget(ui_.empty_sub);
    empty_column->addStretch(1);

    ui_.clients_table = new QTableView(ui_.clients_stack);
    clients_model_ = new ClientsModel(this);
    ui_.clients_table->setModel(clients_model_);
    // The view does not take ownership of a row delegate, so it gets the table as parent.
    // paint_clients() attaches it to the spare row when there is one.
    spacer_painter_ = new SpacerDelegate(ui_.clients_table);
    QHeaderView* header = ui_.clients_table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    ui_.clients_table->verticalHeader()->hide();
    ui_.clients_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui_.clients_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui_.clients_table->setShowGrid(false);
    ui_.clients_table->setAlternatingRowColors(true);
    ui_.clients_table->setIconSize(QSize(16, 16));
    ui_.clients_table->setWordWrap(false);
    // The configuration is fetched from the agent by client name when the callback is called;
    // nothing is kept here.
    offer_client_qr(ui_.clients_table, clients_model_,
                    [this](const std::string& name) { return agent_->client_config(name); });
    ui_.skeleton = new widgets::FilasFantasma(ui_.clients_table, ui_.clients_stack);

    // The PAGE_ constants are used later as stack indexes, so each page has to land on its own.
    // insertWidget() appends when the index lies beyond the current count, which makes the order
    // of these three calls matter.
    ui_.clients_stack->insertWidget(PAGE_EMPTY, empty);
    ui_.clients_stack->insertWidget(PAGE_TABLE, ui_.clients_table);
    ui_.clients_stack->insertWidget(PAGE_SKELETON, ui_.skeleton);
    ui_.clients_stack->setCurrentIndex(PAGE_EMPTY);
    // At least 88, or more if the empty page asks for it: a hint of 70 gives 88, one of 110 gives
    // 110.
    ui_.clients_stack->setMinimumHeight(std::max(STACK_MIN_HEIGHT, empty->minimumSizeHint().height()));
    column->addWidget(ui_.clients_stack, 1);
    return card;
}

void MainWindow::build_log(QVBoxLayout* column) {
    ui_.log_toggle = new QToolButton(this);
    ui_.log_toggle->setCheckable(true);
    // Checked before the connection is made: otherwise toggled() would call set_log_visible()
    // while ui_.log has not been created.
    ui_.log_toggle->setChecked(true);
    ui_.log_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ui_.log_toggle->setIconSize(QSize(16, 16));
    ui_.log_toggle->setCursor(Qt::PointingHandCursor);
    connect(ui_.log_toggle, &QToolButton::toggled, this, &MainWindow::set_log_visible);
    column->addWidget(ui_.log_toggle, 0, Qt::AlignLeft);
    ui_.log = new QPlainTextEdit(this);
    ui_.log->setReadOnly(true);
    ui_.log->setFixedHeight(LOG_HEIGHT);
    column->addWidget(ui_.log);
    // The initial check mark sent no signal to this window, so the first state and the button's
    // icon are set by hand.
    set_log_visible(true);
}

// Hiding keeps the text, and log_line() goes on adding to it, so the log is complete when shown
// again.
void MainWindow::set_log_visible(bool visible) {
    ui_.log->setVisible(visible);
    ui_.log_toggle->setIcon(icons::icon(visible ? "journal-text" : "chevron-right", styles::MUTED, 16));
}

void MainWindow::build_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    ui_.tray = new QSystemTrayIcon(tray_icon_for(TrayState::stopped), this);
    auto* menu = new QMenu(this);
    ui_.tray_state = menu->addAction(QString());
    ui_.tray_state->setEnabled(false);
    ui_.tray_start = menu->addAction(QString());
    connect(ui_.tray_start, &QAction::triggered, flows_, &ServerFlows::start_server);
    ui_.tray_stop = menu->addAction(QString());
    connect(ui_.tray_stop, &QAction::triggered, flows_, &ServerFlows::stop_server);
    ui_.tray_start->setEnabled(false);
    ui_.tray_stop->setEnabled(false);
    menu->addSeparator();
    ui_.tray_open = menu->addAction(QString());
    connect(ui_.tray_open, &QAction::triggered, this, &MainWindow::show_from_tray);
    menu->addSeparator();
    if (shell::mac_launcher::available()) ui_.tray_uninstall = menu->addAction(QString());
    ui_.tray_quit = menu->addAction(QString());
    connect(ui_.tray_quit, &QAction::triggered, this, &MainWindow::quit_app);
    ui_.tray->setContextMenu(menu);
    connect(ui_.tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) show_from_tray();
    });
    ui_.tray->setToolTip(tr_text("app.name"));
    ui_.tray_state->setText(tr_text("app.name"));
    retranslate_tray();
    ui_.tray->show();
}

// ---- Texts ----

// The tray's fixed texts; its tooltip and state line come with each reading.
void MainWindow::retranslate_tray() {
    ui_.tray_start->setText(tr_text("main.tray_start"));
    ui_.tray_stop->setText(tr_text("main.tray_stop"));
    ui_.tray_open->setText(tr_text("main.tray_open"));
    ui_.tray_quit->setText(tr_text("main.tray_quit"));
    if (ui_.tray_uninstall) ui_.tray_uninstall->setText(tr_text("main.tray_uninstall"));
}

void MainWindow::retranslate(bool refresh) {
    setWindowTitle(tr_text("main.window_title"));
    ui_.logout->setText(tr_text("main.logout"));
    ui_.start->setText(tr_text("main.start"));
    ui_.stop->setText(tr_text("main.stop"));
    ui_.reconnect->setText(tr_text(flows_->not_server() ? "main.become_server" : "main.reconnect"));
    ui_.unlink->setText(tr_text("main.unlink"));
    ui_.unlink->setToolTip(tr_text("main.unlink_tip"));
    ui_.autostart_label->setText(tr_text("main.autostart"));
    ui_.autostart_label->setToolTip(tr_text("main.autostart_tip"));
    ui_.autostart->setToolTip(tr_text("main.autostart_tip"));
    ui_.tile_clients->label->setText(tr_text("main.tile_clients"));
    ui_.tile_link->label->setText(tr_text("main.tile_link"));
    ui_.tile_port->label->setText(tr_text("main.tile_port"));
    ui_.tile_ip->label->setText(tr_text("main.tile_ip"));
    ui_.clients_title->setText(tr_text("main.clients_title"));
    ui_.clients_hint->setText(tr_text("main.clients_hint"));
    ui_.empty_title->setText(tr_text("main.clients_empty_title"));
    ui_.empty_sub->setText(tr_text("main.clients_empty_sub").replace('\n', ' '));
    clients_model_->retranslate();
    ui_.log_toggle->setText(tr_text("main.log_title"));
    if (ui_.tray) retranslate_tray();
    // The banner and the dashboard's own texts follow at once, from the last reading.
    if (!shown_banner_.empty()) {
        std::string mode = shown_banner_;
        shown_banner_.clear();
        apply_banner_mode(mode);
    }
    shown_look_.reset();
    repaint_last();
    if (refresh) refresh_status();
}

// ---- Refresh ----

void MainWindow::refresh_status() { reader_->request(); }

void MainWindow::log_line(const QString& message) {
    ui_.log->appendPlainText(
        QString("[%1] %2").arg(QTime::currentTime().toString("HH:mm:ss"), activity_text(message)));
}

void MainWindow::paint_status(const DashboardReading& reading) {
    last_reading_ = reading;
    // 1. What the agent's threads left for the log.
    while (auto line = agent_->relay_lines().pop()) log_line(QString::fromStdString(*line));

    const DashboardLook look = dashboard_look(
        reading, config_.listen_port(),
        {QString::fromStdString(wg_->install_hint()), QString::fromStdString(shell::platform_utils::elevation_hint())},
        flows_->facts());
    const std::optional<DashboardLook> shown = std::exchange(shown_look_, look);
    auto changed = [&](auto DashboardLook::*part) { return !shown || look.*part != (*shown).*part; };
    // 2-3. Badges.
    if (changed(&DashboardLook::wg_badge)) ui_.wg_badge->set(look.wg_badge.text, look.wg_badge.tone);
    if (changed(&DashboardLook::link_badge)) ui_.link_badge->set(look.link_badge.text, look.link_badge.tone);
    // 4. Hero card; its texts every time, as the busy look may have changed them.
    paint_hero(look.hero, changed(&DashboardLook::hero));
    // 5. Link pill; Wi-Fi caps every client's traffic, which is worth one line.
    if (look.link_pill.visible) {
        if (changed(&DashboardLook::link_pill)) {
            ui_.link_pill->set_icon(look.link_pill.icon);
            ui_.link_pill->set(look.link_pill.text, look.link_pill.tone);
            ui_.link_pill->setToolTip(look.link_pill.tooltip);
        }
        ui_.link_pill->show();
        if (look.link_pill.wifi && !wifi_notice_shown_) {
            wifi_notice_shown_ = true;
            log_line(tr_text("main.log_wifi_advice", {{"iface", look.link_pill.name.toStdString()}}));
        }
    } else {
        ui_.link_pill->hide();
    }
    // 6. Actions, then the busy look over them.
    ui_.start->setEnabled(look.start_enabled);
    ui_.stop->setEnabled(look.stop_enabled);
    for (QPushButton* button : {ui_.start, ui_.stop}) button->setToolTip(look.manage_off);
    for (auto [button, action] : {std::pair{ui_.reconnect, look.reconnect}, std::pair{ui_.unlink, look.unlink}}) {
        button->setEnabled(action.enabled);
        button->setCursor(action.enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
        button->setToolTip(action.tip);
    }
    // The busy look over them, unless a situation before it (no WireGuard, no rights) holds.
    if (flows_->busy() && (look.situation == Situation::starting || look.situation == Situation::stopping))
        paint_busy();
    if (changed(&DashboardLook::tray) || changed(&DashboardLook::start_enabled) || changed(&DashboardLook::stop_enabled))
        paint_tray(look.tray, look.start_enabled, look.stop_enabled);
    flows_->note_reading(reading);
    // 7-10. Tiles and the plan banner.
    auto set_tile = [&](widgets::StatTile* tile, TileLook DashboardLook::*part) {
        const TileLook& t = look.*part;
        if (changed(part)) tile->set(t.value, t.detail, t.kind, t.icon);
    };
    set_tile(ui_.tile_link, &DashboardLook::link_tile);
    if (auto mode = plan_banner_mode(reading.status)) apply_banner_mode(*mode);
    set_tile(ui_.tile_port, &DashboardLook::port_tile);
    set_tile(ui_.tile_ip, &DashboardLook::ip_tile);
    set_tile(ui_.tile_clients, &DashboardLook::clients_tile);
    // 11. Clients.
    paint_clients(reading);
    emit status_painted();
}

void MainWindow::paint_hero(const HeroLook& hero, bool icon) {
    if (icon) ui_.hero_icon->set(hero.icon, hero.tone);
    ui_.hero_title->setText(hero.title);
    ui_.hero_sub->setText(hero.subtitle);
    ui_.hero_sub->setVisible(!hero.subtitle.isEmpty());
}

void MainWindow::paint_tray(const TrayLook& look, bool start_enabled, bool stop_enabled) {
    if (!ui_.tray) return;
    ui_.tray->setIcon(tray_icon_for(look.state));
    ui_.tray->setToolTip(look.tooltip);
    ui_.tray_state->setText(look.line);
    ui_.tray_start->setEnabled(start_enabled);
    ui_.tray_stop->setEnabled(stop_enabled);
}

void MainWindow::repaint_last() {
    if (!last_reading_) return;
    DashboardReading last = *last_reading_;
    paint_status(last);
}

void MainWindow::paint_clients(const DashboardReading& reading) {
    const int count = static_cast<int>(reading.clients.size());
    // The count is that of the reading's clients, not of the table's rows, which can include a
    // spare one.
    if (ui_.clients_count->count() != count) ui_.clients_count->set(count);
    clients_model_->set_rows(reading.clients);
    // Asked after set_rows(), since the spare row moves with the number of clients; a negative
    // value means there is none.
    int spacer = clients_model_->spacer_row();
    if (spacer != spacer_row_) {
        // A row painter stays bound to its row number: the old spare row gets the normal one back.
        if (spacer_row_ >= 0) ui_.clients_table->setItemDelegateForRow(spacer_row_, nullptr);
        // If the spare row moves from 2 to 3, row 2 has just lost the special painter and row 3
        // gets it here. An unchanged row skips all of this.
        if (spacer >= 0) ui_.clients_table->setItemDelegateForRow(spacer, spacer_painter_);
        spacer_row_ = spacer;
    }
    update_clients_page();
}

void MainWindow::update_clients_page() {
    if (clients_model_->rowCount() > 0)
        ui_.clients_stack->setCurrentIndex(PAGE_TABLE);
    else
        ui_.clients_stack->setCurrentIndex(flows_->configuring() ? PAGE_SKELETON : PAGE_EMPTY);
}

// ---- Plan banner ----

void MainWindow::apply_banner_mode(const std::string& mode) {
    // Any mode other than "alert" and "info" hides the banner. An unchanged mode leaves the widget
    // alone but still reaches remember_banner_mode().
    if (mode != shown_banner_) {
        if (mode == "alert")
            ui_.banner->show_alert(tr_text("main.plan_blocked"), tr_text("main.plan_see_plans"));
        else if (mode == "info")
            ui_.banner->show_info(tr_text("main.plan_free_note"));
        else
            ui_.banner->hide_banner();
        shown_banner_ = mode;
        // Showing or hiding the banner changes the height the layout needs.
        adjust_min_height();
    }
    remember_banner_mode(mode);
}

void MainWindow::remember_banner_mode(const std::string& mode) {
    // Readings repeat the same mode again and again; the file is written just when it differs from
    // the one last saved or restored.
    if (saved_banner_mode_ == mode) return;
    saved_banner_mode_ = mode;
    banner_file::write(config_.data_dir(), account_name_.toStdString(), mode);
}

void MainWindow::restore_banner() {
    auto mode = banner_file::read(config_.data_dir(), account_name_.toStdString());
    if (!mode) return;
    saved_banner_mode_ = *mode;
    // The free-plan note is a fact of the plan; the alert is a finding of a
    // network check, which this run has not made yet.
    if (*mode != "alert") apply_banner_mode(*mode);
}

QUrl MainWindow::plans_page(const shell::Config& config) {
    return QUrl(QString::fromStdString(config.backend_base_url() + PLANS_PATH));
}

void MainWindow::open_plans_page() { QDesktopServices::openUrl(plans_page(config_)); }

// The window keeps its fixed minimum: content taller than that (a visible
// banner at 125 % scaling) scrolls, so the clients card is never squeezed.
void MainWindow::adjust_min_height() {
    if (QLayout* l = ui_.scroll->widget()->layout()) l->activate();
    if (QLayout* l = layout()) l->activate();
    setMinimumHeight(MIN_HEIGHT);
}

// ---- Tray, closing and quitting ----

void MainWindow::show_from_tray() {
    // Clears the minimised flag while keeping the other state flags, as a minimised window would
    // otherwise not come up when shown.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    showNormal();
    // Showing alone can leave the window behind others: raise() brings it forward and
    // activateWindow() asks for the keyboard focus.
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close is refused just when there is a tray to come back from and quit_app() has not
    // begun. In the other cases it goes through, after the timers and the agent have been stopped.
    if (ui_.tray && !quitting_) {
        // Closing is not quitting: the server keeps serving behind the tray icon.
        event->ignore();
        hide();
        if (!tray_notice_shown_) {
            // The message appears on the first close alone; later ones hide the window silently.
            tray_notice_shown_ = true;
            ui_.tray->showMessage(tr_text("main.tray_running_title"), tr_text("main.tray_running_text"),
                                  QSystemTrayIcon::Information, TRAY_MESSAGE_MS);
        }
        return;
    }
    stop_for_good();
    event->accept();
}

void MainWindow::stop_for_good() {
    status_timer_->stop();
    flows_->stop_for_good();
}

void MainWindow::quit_app() {
    // Set before anything else: quit() may send the windows a close event, which closeEvent()
    // would otherwise ignore, hiding the window and holding up the exit.
    quitting_ = true;
    stop_for_good();
    // Hidden explicitly, so the icon does not linger in the tray while the program ends.
    if (ui_.tray) ui_.tray->hide();
    // Receivers hear of it after the agent has been stopped and before the event loop is told to
    // end.
    emit quit_requested();
    QApplication::quit();
}

}  // namespace ovrin::ui
