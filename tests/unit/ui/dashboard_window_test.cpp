// The main window's dashboard painted from readings handed in through its own
// refresh: widgets, the clients table and its spare row, the activity log,
// the plan banner and plan_banner.json, retranslate, and closing without a
// tray (the offscreen platform has none).
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <fstream>
#include <mutex>

#include "shell/i18n.h"
#include "lib/dashboard_parts.h"
#include "qt_app.h"
#include "shipped_texts.h"
#include "ui/assets.h"
#include "ui/dashboard_banner_file.h"
#include "ui/dashboard_clients.h"
#include "ui/icons.h"
#include "ui/lang.h"
#include "ui/text.h"
#include "ui/widgets.h"

namespace ovrin::ui {
namespace {

namespace i18n = shell::i18n;
using integration::ClientRow;
using integration::ojson;
using ovrin::testing::DashboardParts;

using Window = MainWindow;

// The healthy baseline: the other readings here start from it and change only the fields under
// test. It leaves the plan fields and the UPnP result at their defaults, so it also serves as the
// reading where the plan is not known.
DashboardReading serving() {
    DashboardReading r;
    r.installed = r.running = r.config_exists = true;
    r.status.running = r.status.status_connected = r.status.commands_connected = true;
    return r;
}

// A plan without the relay behind CGNAT, nobody connected: the alert.
DashboardReading blocked() {
    // Built on serving(), so the service itself is up and only the plan and UPnP fields lead to
    // the alert. It sets no connected users; adding one to this reading is enough to turn the
    // alert into the info note.
    DashboardReading r = serving();
    r.status.plan_known = r.status.plan_no_relay = true;
    r.status.upnp_diagnose = "router_wan_private_or_cgnat";
    r.status.upnp = tandrel::upnp::ApplyResult{false, {}, {}, {}};
    return r;
}

std::vector<ClientRow> rows(int n) {
    std::vector<ClientRow> out;
    for (int i = 0; i < n; ++i)
        out.push_back({"client" + std::to_string(i), i == 0, i == 0 ? "2026-12-21 10:42:13" : "never",
                       "10.8.0." + std::to_string(i + 2)});
    return out;
}

// Tests set a reading in parts, open a window on it and paint later readings through
// parts.paint(). Each window is a local of its test, or of one loop pass, so it is destroyed
// before the parts it was built from.
class DashboardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is created, so this comes ahead
        // of anything that opens a window.
        test::qt_app();
        test::use_shipped_texts();
    }
    // The chosen language is shared by the whole process, and the retranslate test ends in French.
    // Without this reset the next test would start in that language.
    void TearDown() override { i18n::reset_for_tests(); }

    // The reading has to be in place before the window exists, because the window takes its first
    // one while opening. Tests check painted widgets right after this call without waiting again.
    std::unique_ptr<Window> open(const DashboardReading& first = {}) {
        parts.set(first);
        return parts.window<Window>();
    }
    // Reads through the model rather than the view, so a cell can be checked without showing the
    // window. Roles whose value is not text, such as a colour, need their own data() call.
    static QString cell(const MainWindow& w, int row, int column, int role = Qt::DisplayRole) {
        return w.clients_model()->index(row, column).data(role).toString();
    }
    // Keeps this thread's event loop turning while it waits, since a worker's result can only be
    // painted from there. Gives up after 60 seconds, so a lost refresh fails the test instead of
    // hanging it.
    static bool wait_until(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Asked once more, so a condition met during the last round of events still counts even if
        // the time ran out.
        return done();
    }
    // Skipping empty parts makes an empty log count as zero lines instead of one.
    static QStringList log_lines(const MainWindow& w) {
        return w.ui().log->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
    std::filesystem::path banner_path() const { return parts.config->data_dir() / banner_file::FILE; }

    // GoogleTest builds a new fixture object for each test, so the counters and the agent's queued
    // lines in here start afresh every time.
    DashboardParts parts;
};

TEST_F(DashboardWindow, RefreshesReadOnAWorkerAndPaintTheReading) {
    auto w = open(serving());
    // At least one and not exactly one, because the periodic timer may add readings of its own.
    EXPECT_GE(parts.reads, 1);
    EXPECT_EQ(parts.reads_on_window_thread, 0);
    EXPECT_TRUE(w->status_timer()->isActive());
    // In milliseconds: a reading every five seconds.
    EXPECT_EQ(w->status_timer()->interval(), 5000);

    const MainWindowUi& ui = w->ui();
    EXPECT_EQ(ui.hero_title->text(), tr_text("main.state_running"));
    EXPECT_TRUE(ui.hero_sub->isHidden());  // no subtitle without the relay
    EXPECT_EQ(ui.hero_icon->name(), "shield-fill-check");
    EXPECT_EQ(ui.hero_icon->tone(), "ok");
    EXPECT_EQ(ui.wg_badge->tone(), "ok");
    EXPECT_FALSE(ui.start->isEnabled());
    EXPECT_TRUE(ui.stop->isEnabled());
    EXPECT_EQ(ui.tile_link->value->text(), tr_text("main.link_connected"));
    // serving() carries no UPnP result yet, so the port tile says it is still checking.
    EXPECT_EQ(ui.tile_port->detail->text(), tr_text("main.port_checking"));
    EXPECT_EQ(ui.tile_port->detail->toolTip(), tr_text("main.port_checking"));

    // A default reading has nothing installed. That outranks every other state: the subtitle turns
    // into the install hint, and neither Start nor Stop is offered.
    DashboardReading missing;
    ASSERT_TRUE(parts.paint(*w, missing));
    EXPECT_EQ(ui.hero_title->text(), tr_text("main.state_missing"));
    EXPECT_EQ(ui.hero_sub->text(), QString::fromStdString(parts.wg->install_hint()));
    EXPECT_FALSE(ui.hero_sub->isHidden());
    EXPECT_EQ(ui.wg_badge->tone(), "bad");
    EXPECT_FALSE(ui.start->isEnabled());
    EXPECT_FALSE(ui.stop->isEnabled());
    // Checked again because the second paint went through another refresh, which must stay off the
    // window's thread too.
    EXPECT_EQ(parts.reads_on_window_thread, 0);
}

TEST_F(DashboardWindow, RequestsDuringAReadingAreServedByOneMoreReading) {
    // Readings wait at the gate, as a slow `wg show` would. Shared with the
    // workers, which may outlive a failed test.
    struct Gate {
        std::mutex mu;
        // Atomic because workers raise it while the test thread polls it.
        std::atomic<int> reads{0};
    };
    // The read function below copies this pointer, so the mutex and the counter live as long as
    // any worker still holding that function.
    auto gate = std::make_shared<Gate>();
    // Locked before the window is built, so that its very first reading is already stuck at the
    // gate.
    std::unique_lock held(gate->mu);
    std::atomic<int>& reads = gate->reads;
    MainWindowParts slow = parts.parts();
    // inner takes a copy of the original function before slow.read is replaced; otherwise the
    // wrapper would call itself.
    slow.read = [gate, inner = slow.read] {
        // Counted before the lock is taken, so the test can see that a reading has begun while it
        // is still blocked.
        ++gate->reads;
        std::lock_guard wait(gate->mu);
        return inner();
    };
    // Built directly instead of through open(), which would use the ungated read function.
    Window w(*parts.config, parts.client, slow);
    int painted = 0;
    // No paint can be missed by connecting only now: the first reading cannot finish while the
    // test holds the gate.
    QObject::connect(&w, &MainWindow::status_painted, [&] { ++painted; });
    ASSERT_TRUE(wait_until([&] { return reads == 1; }));
    // Three requests arrive while the first reading is blocked. They must merge into a single
    // follow-up, giving two readings in total and not four.
    for (int i = 0; i < 3; ++i) w.refresh_status();
    // Gives a wrongly started extra reading the chance to show up before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(reads, 1);  // nothing piles up behind the slow reading
    held.unlock();
    // The first paint comes from the blocked reading and the second from the merged follow-up.
    ASSERT_TRUE(wait_until([&] { return painted == 2; }));
    EXPECT_EQ(reads, 2);
}

TEST_F(DashboardWindow, BusyLookStaysOverEveryRefresh) {
    auto w = open(serving());
    // With both arguments true the hero says stopping and the stop spinner runs, whatever the
    // readings say in the meantime.
    w->flows().report_busy(true, true);
    // This reading already says stopped, so without the busy look Start would be enabled in the
    // middle of the workflow. The same reading painted after the busy report is cleared shows
    // exactly that.
    DashboardReading stopped = serving();
    stopped.running = false;
    ASSERT_TRUE(parts.paint(*w, stopped));
    EXPECT_EQ(w->ui().hero_title->text(), tr_text("main.state_stopping"));
    EXPECT_FALSE(w->ui().start->isEnabled());
    EXPECT_FALSE(w->ui().stop->isEnabled());
    EXPECT_TRUE(w->ui().stop_spinner->running());
    w->flows().report_busy(false, false);
    ASSERT_TRUE(parts.paint(*w, stopped));
    EXPECT_EQ(w->ui().hero_title->text(), tr_text("main.state_stopped"));
    EXPECT_TRUE(w->ui().start->isEnabled());
}

TEST_F(DashboardWindow, ClientsTableKeepsOneSpareRowAfterTheLastClient) {
    auto w = open();
    QTableView* table = w->ui().clients_table;
    // The table's general delegate, kept to compare with: itemDelegateForIndex() returns it for
    // rows that have no delegate of their own.
    QAbstractItemDelegate* plain = table->itemDelegate();
    // The order matters: the table fills, grows, shrinks and empties, so the spare row sits at 1,
    // then 3, then 2, and then is gone.
    struct Step {
        int clients;
        int page;
    } steps[] = {{0, MainWindow::PAGE_EMPTY}, {1, MainWindow::PAGE_TABLE}, {3, MainWindow::PAGE_TABLE},
                 {2, MainWindow::PAGE_TABLE}, {0, MainWindow::PAGE_EMPTY}};
    int previous_spacer = -1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.clients);
        DashboardReading r = serving();
        r.clients = rows(s.clients);
        ASSERT_TRUE(parts.paint(*w, r));
        // The spare row exists only when there are clients: three clients make four rows with the
        // spare at index 3, while no clients make no rows and a spacer_row() of -1.
        const int expected_rows = s.clients ? s.clients + 1 : 0;
        EXPECT_EQ(w->clients_model()->rowCount(), expected_rows);
        EXPECT_EQ(w->ui().clients_stack->currentIndex(), s.page);
        // The counter shows clients, not model rows, so the spare row must not be included.
        EXPECT_EQ(w->ui().clients_count->count(), s.clients);
        const int spacer = s.clients ? s.clients : -1;
        EXPECT_EQ(w->spacer_row(), spacer);
        if (spacer >= 0) {
            EXPECT_NE(table->itemDelegateForRow(spacer), nullptr);
            // Without flags the spare row can be neither selected nor focused, so no action can
            // take it for a client.
            EXPECT_EQ(w->clients_model()->flags(w->clients_model()->index(spacer, 0)), Qt::NoItemFlags);
            for (int c = 0; c < ClientsModel::COLUMNS; ++c) EXPECT_EQ(cell(*w, spacer, c), "");
        }
        // The row that was the spare one paints like any other row again.
        if (previous_spacer >= 0 && previous_spacer != spacer) {
            // Qt ties a row delegate to the row number, not to its content. Going from one client
            // to three, row 1 now holds a client and would keep the spare row's painting if its
            // delegate were not taken off.
            EXPECT_EQ(table->itemDelegateForRow(previous_spacer), nullptr);
        }
        for (int row = 0; row < s.clients; ++row) EXPECT_EQ(table->itemDelegateForIndex(w->clients_model()->index(row, 0)), plain);
        previous_spacer = spacer;
    }
}

TEST_F(DashboardWindow, ClientRowsShowStateAndLastSeen) {
    auto w = open();
    DashboardReading r = serving();
    // One client with a real time and three whose last-seen texts all differ. The time is shown as
    // it stands; the other three must all come out as the same translated word.
    r.clients = {{"laptop", true, "2026-12-21 10:42:13", "10.8.0.2"},
                 {"phone", false, "never", "10.8.0.3"},
                 {"tablet", false, "-", "-"},
                 {"tv", false, "", "10.8.0.5"}};
    ASSERT_TRUE(parts.paint(*w, r));
    EXPECT_EQ(cell(*w, 0, ClientsModel::NAME), "laptop");
    EXPECT_EQ(cell(*w, 0, ClientsModel::STATE), tr_text("main.client_connected"));
    EXPECT_EQ(cell(*w, 0, ClientsModel::ADDRESS), "10.8.0.2");
    EXPECT_EQ(cell(*w, 0, ClientsModel::LAST_SEEN), "2026-12-21 10:42:13");
    for (int row = 1; row < 4; ++row) {
        EXPECT_EQ(cell(*w, row, ClientsModel::STATE), tr_text("main.client_disconnected"));
        EXPECT_EQ(cell(*w, row, ClientsModel::LAST_SEEN), tr_text("common.never"));
    }
    // Only the difference between the two states is checked, not a fixed colour, so a change of
    // palette does not break the test.
    auto colour = [&](int row) {
        return w->clients_model()->index(row, ClientsModel::STATE).data(Qt::ForegroundRole).value<QColor>();
    };
    EXPECT_NE(colour(0), colour(1));
    // The tile counts connected clients only, one of the four here, unlike the counter by the
    // table, which counts them all.
    EXPECT_EQ(w->ui().tile_clients->value->text(), "1");
    EXPECT_EQ(w->clients_model()->flags(w->clients_model()->index(0, 0)) & Qt::ItemIsEditable, 0);
}

TEST_F(DashboardWindow, SkeletonStandsInWhileConfiguringAndNoClientIsListed) {
    auto w = open();
    w->flows().report_configuring(true);
    // No paint() is needed before this check: the workflow's report switches the page by itself.
    EXPECT_EQ(w->ui().clients_stack->currentIndex(), MainWindow::PAGE_SKELETON);
    DashboardReading r = serving();
    r.clients = rows(2);
    // Still configuring, but listed clients win over the skeleton, which only replaces the empty
    // page.
    ASSERT_TRUE(parts.paint(*w, r));
    EXPECT_EQ(w->ui().clients_stack->currentIndex(), MainWindow::PAGE_TABLE);  // listed clients stay
    w->flows().report_configuring(false);
    ASSERT_TRUE(parts.paint(*w, serving()));
    EXPECT_EQ(w->ui().clients_stack->currentIndex(), MainWindow::PAGE_EMPTY);
}

TEST_F(DashboardWindow, AgentLinesAndTheWifiAdviceGoToTheLogOnce) {
    auto w = open();
    // Painting empties this queue into the log, so the second paint below finds nothing left to
    // add.
    parts.agent->relay_lines().push({"first", "second"});
    DashboardReading r = serving();
    r.status.link = {{"interface", "wlp2s0"}, {"label", nullptr}, {"kind", "wifi"}, {"speed_mbps", nullptr}};
    ASSERT_TRUE(parts.paint(*w, r));
    // The link is still Wi-Fi in this second paint. Three lines in total, two from the agent and
    // one advice, show that the advice is not repeated with each refresh.
    ASSERT_TRUE(parts.paint(*w, r));
    QStringList lines = log_lines(*w);
    ASSERT_EQ(lines.size(), 3);
    QRegularExpression stamp(R"(^\[\d\d:\d\d:\d\d\] )");
    for (const QString& line : lines) EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[0].endsWith("] first"));
    EXPECT_TRUE(lines[1].endsWith("] second"));
    EXPECT_TRUE(lines[2].endsWith(tr_text("main.log_wifi_advice", {{"iface", "wlp2s0"}})));
    EXPECT_TRUE(parts.agent->relay_lines().empty());
    EXPECT_TRUE(w->wifi_notice_shown());
    // isVisibleTo() tells whether the pill would appear if the window were shown, so the test does
    // not have to show it.
    EXPECT_TRUE(w->ui().link_pill->isVisibleTo(w.get()));
    EXPECT_EQ(w->ui().link_pill->toolTip(), tr_text("main.link_tip_wifi"));
}

// Agent lines carry client names and relay and backend texts: each stays one
// line of the log, with what would break or reorder it escaped.
TEST_F(DashboardWindow, OutsideTextsStayOneLogLineEach) {
    auto w = open();
    struct Case {
        std::string line, shown;
    } cases[] = {
        {"cliente 'Ñandú-casa' creado", "cliente 'Ñandú-casa' creado"},
        {"client 'n1\nPreUp = touch x' deleted", "client 'n1\\nPreUp = touch x' deleted"},
        {"relay\r\x1b[2Kok\xc2\x85", "relay\\r\\x1b[2Kok\\u0085"},
        {"plan \xe2\x80\xaetxt.exe \xe2\x81\xa6x\xe2\x80\xa8", "plan \\u202etxt.exe \\u2066x\\u2028"},
    };
    std::vector<std::string> pushed;
    for (const Case& c : cases) pushed.push_back(c.line);
    // Pushed as one batch, so log line i belongs to case i.
    parts.agent->relay_lines().push(pushed);
    ASSERT_TRUE(parts.paint(*w, serving()));
    // Splits on the Unicode line and paragraph separators as well, which log_lines() does not, and
    // keeps empty parts. A separator that slipped through unescaped then raises the line count.
    const QStringList lines = w->ui().log->toPlainText().split(QRegularExpression("[\\n\\x{2028}\\x{2029}]"));
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(std::size(cases))) << w->ui().log->toPlainText().toStdString();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(lines[static_cast<qsizetype>(i)].endsWith("] " + QString::fromStdString(cases[i].shown)))
            << lines[static_cast<qsizetype>(i)].toStdString();
}

TEST_F(DashboardWindow, LogToggleHidesAndShowsTheLog) {
    // Told apart by what they paint: a full square, and only its left half.
    ovrin::testing::TempDir look;
    look.write("icons/journal-text.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)"
                                         R"(<rect width="16" height="16" fill="currentColor"/></svg>)");
    look.write("icons/chevron-right.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)"
                                          R"(<rect width="8" height="16" fill="currentColor"/></svg>)");
    // Set before the window opens, so that its icons are drawn from these two files.
    assets::set_dir(look.path());
    auto w = open();
    QToolButton* toggle = w->ui().log_toggle;
    // Samples one pixel three quarters across and halfway down. In a 16-pixel image that is x 12,
    // y 8: inside the full square, but outside the half that covers x 0 to 7. Taking fractions of
    // the real size keeps this right on a screen with doubled pixels.
    auto right_half_painted = [&] {
        QImage image = toggle->icon().pixmap(16).toImage();
        return image.pixelColor(image.width() * 3 / 4, image.height() / 2).alpha() > 0;
    };
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(w->ui().log->isVisibleTo(w.get()));
    EXPECT_TRUE(right_half_painted());
    toggle->click();
    EXPECT_FALSE(w->ui().log->isVisibleTo(w.get()));
    EXPECT_FALSE(right_half_painted());
    toggle->click();
    EXPECT_TRUE(w->ui().log->isVisibleTo(w.get()));
    EXPECT_TRUE(right_half_painted());
    // The icon folder is process-wide and TearDown() does not reset it, while the temporary folder
    // disappears with this test.
    assets::set_dir({});
}

TEST_F(DashboardWindow, PlanBannerFollowsThePlanAndIsRemembered) {
    auto w = open(serving());
    widgets::PlanBanner* banner = w->ui().banner;
    EXPECT_TRUE(banner->isHidden());  // nothing known, nothing saved
    // A plan that is not known decides nothing, so nothing may be written either.
    EXPECT_FALSE(std::filesystem::exists(banner_path()));

    ASSERT_TRUE(parts.paint(*w, blocked()));
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(banner->tone(), "alert");
    EXPECT_EQ(banner->text_label()->text(), tr_text("main.plan_blocked"));
    EXPECT_EQ(banner->button()->text(), tr_text("main.plan_see_plans"));
    // The whole text is compared, so a change in key order or spacing fails here too.
    EXPECT_EQ(ovrin::testing::read_file(banner_path()),
              R"({"email": "Ana.Garcia@example.com", "banner": "alert"})");

    // The same mode again does not rewrite the file.
    std::filesystem::remove(banner_path());
    ASSERT_TRUE(parts.paint(*w, blocked()));
    // Removing the file first makes a rewrite visible: it could only exist again if the second
    // paint had written it.
    EXPECT_FALSE(std::filesystem::exists(banner_path()));

    DashboardReading helped = blocked();
    // Someone is connected although the plan has no relay, so the alert is no longer justified.
    // The banner drops to the info note, which has no button.
    helped.status.connected_users = ojson::array({{{"Name", "a"}, {"connected", true}}});
    ASSERT_TRUE(parts.paint(*w, helped));
    EXPECT_EQ(banner->tone(), "info");
    EXPECT_FALSE(banner->button()->isVisibleTo(banner));
    EXPECT_EQ(banner->text_label()->text(), tr_text("main.plan_free_note"));

    // Not known for a moment (a restart of the agent): the banner stays.
    ASSERT_TRUE(parts.paint(*w, serving()));
    EXPECT_FALSE(banner->isHidden());

    DashboardReading with_relay = serving();
    // Known, and not marked as lacking the relay. Unlike the unknown plan just before, this is a
    // real answer, so the banner goes away and "none" is stored over the earlier mode.
    with_relay.status.plan_known = true;
    ASSERT_TRUE(parts.paint(*w, with_relay));
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(ovrin::testing::read_file(banner_path()), R"({"email": "Ana.Garcia@example.com", "banner": "none"})");
    EXPECT_EQ(w->saved_banner_mode(), "none");
}

// The free-plan note shows at once; an alert found by an earlier run waits
// for this run's own network check, so a new sign-in never opens on it.
TEST_F(DashboardWindow, SavedBannerShowsAtOpeningOnlyForTheSameAccount) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        const char* tone;  // empty: no banner
        std::optional<std::string> saved;
    } cases[] = {
        {"alert for this account", R"({"email": "Ana.Garcia@example.com", "banner": "alert"})", "", "alert"},
        {"info for this account", R"({"email": "Ana.Garcia@example.com", "banner": "info"})", "info", "info"},
        {"another account", R"({"email": "luis@example.com", "banner": "alert"})", "", std::nullopt},
        {"same account in other letters", R"({"email": "ana.garcia@example.com", "banner": "alert"})", "",
         std::nullopt},
        {"mode none", R"({"email": "Ana.Garcia@example.com", "banner": "none"})", "", std::nullopt},
        {"unknown mode", R"({"email": "Ana.Garcia@example.com", "banner": "loud"})", "", std::nullopt},
        {"not an object", R"(["alert"])", "", std::nullopt},
        {"not JSON", "{broken", "", std::nullopt},
        {"no file", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one data folder, so a file left by the previous case would otherwise
        // decide the "no file" case.
        std::filesystem::remove(banner_path());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the window reads it.
        if (c.file) std::ofstream(banner_path()) << *c.file;
        auto w = open();  // the plan is not known: only the saved mode can show
        widgets::PlanBanner* banner = w->ui().banner;
        EXPECT_EQ(banner->isHidden(), std::string(c.tone).empty());
        // Checked apart from visibility because the two differ for the alert: it is remembered as
        // the saved mode but not shown. A file for another account, or one that cannot be used,
        // leaves no saved mode at all.
        EXPECT_EQ(w->saved_banner_mode(), c.saved);
        if (*c.tone) {
            EXPECT_EQ(banner->tone(), c.tone);
            // A banner shown at opening takes height, and the minimum has to grow with it or the
            // widgets below would be squeezed.
            EXPECT_GE(w->minimumHeight(), w->minimumSizeHint().height());
        }
    }
}

TEST_F(DashboardWindow, BannerThatCannotBeSavedStillShows) {
    // Takes away the folder that banner_path() lies in before the window opens. The painted banner
    // and the remembered mode must both still follow the reading.
    std::filesystem::remove_all(parts.config->data_dir());
    auto w = open();
    ASSERT_TRUE(parts.paint(*w, blocked()));
    EXPECT_EQ(w->ui().banner->tone(), "alert");
    EXPECT_EQ(w->saved_banner_mode(), "alert");
}

TEST_F(DashboardWindow, PlansPageIsOnTheBackendsSite) {
    // A static call that depends on the configuration alone, so no window is opened.
    EXPECT_EQ(MainWindow::plans_page(*parts.config).toString(),
              QString::fromStdString(DashboardParts::PLANS_BASE) + "/plans/?service=ovrin&reason=no-upnp");
}

TEST_F(DashboardWindow, RetranslatePaintsEveryTextInTheNewLanguageAtOnce) {
    // The alert and two clients put every reading-dependent text on screen. Row 1 is the
    // disconnected client, whose state and last-seen cells are both translated words.
    DashboardReading r = blocked();
    r.clients = rows(2);
    auto w = open(r);
    const MainWindowUi& ui = w->ui();
    // text is a function, so it reads the widget at the moment of the check and the same list
    // serves both languages.
    struct Shown {
        std::function<QString()> text;
        QString key;
    };
    const std::vector<Shown> shown = {
        {[&] { return w->windowTitle(); }, "main.window_title"},
        {[&] { return ui.logout->text(); }, "main.logout"},
        {[&] { return ui.start->text(); }, "main.start"},
        {[&] { return ui.stop->text(); }, "main.stop"},
        {[&] { return ui.reconnect->text(); }, "main.reconnect"},
        {[&] { return ui.unlink->text(); }, "main.unlink"},
        {[&] { return ui.unlink->toolTip(); }, "main.unlink_tip"},
        {[&] { return ui.autostart_label->text(); }, "main.autostart"},
        {[&] { return ui.autostart_label->toolTip(); }, "main.autostart_tip"},
        {[&] { return ui.autostart->toolTip(); }, "main.autostart_tip"},
        {[&] { return ui.tile_clients->label->text(); }, "main.tile_clients"},
        {[&] { return ui.tile_link->label->text(); }, "main.tile_link"},
        {[&] { return ui.tile_port->label->text(); }, "main.tile_port"},
        {[&] { return ui.tile_ip->label->text(); }, "main.tile_ip"},
        {[&] { return ui.clients_title->text(); }, "main.clients_title"},
        {[&] { return ui.clients_hint->text(); }, "main.clients_hint"},
        {[&] { return ui.empty_title->text(); }, "main.clients_empty_title"},
        {[&] { return ui.log_toggle->text(); }, "main.log_title"},
        {[&] { return w->clients_model()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(); },
         "main.col_last"},
        // What the last reading painted.
        {[&] { return ui.hero_title->text(); }, "main.state_needs_relay"},
        {[&] { return ui.tile_link->detail->text(); }, "main.link_connected_detail"},
        {[&] { return ui.banner->text_label()->text(); }, "main.plan_blocked"},
        {[&] { return ui.banner->button()->text(); }, "main.plan_see_plans"},
        {[&] { return cell(*w, 1, ClientsModel::STATE); }, "main.client_disconnected"},
        {[&] { return cell(*w, 1, ClientsModel::LAST_SEEN); }, "common.never"},
    };
    auto check = [&](const char* language) {
        SCOPED_TRACE(language);
        int differ = 0;
        for (const Shown& s : shown) {
            EXPECT_EQ(s.text(), tr_text(s.key.toStdString())) << s.key.toStdString();
            // Switches to English only to look up the English text. The widgets keep what they
            // show, because changing the language does not repaint them until retranslate() runs.
            i18n::set_language("en", false);
            differ += s.text() != tr_text(s.key.toStdString());
            // Has to be put back before the next entry, or that one would be compared with the
            // English text.
            i18n::set_language(language, false);
        }
        // At least 21 of the 25 texts must differ from English, which leaves room for a few words
        // that are the same in both languages.
        EXPECT_GT(differ, 20);  // the texts really changed
        // The catalogue text holds a line break that the label shows as a space.
        EXPECT_EQ(ui.empty_sub->text(), tr_text("main.clients_empty_sub").replace('\n', ' '));
    };
    // Taken after opening, so any later rise means that a language change caused a new reading.
    const int reads = parts.reads;

    i18n::set_language("es", false);
    w->retranslate(false);
    check("es");
    EXPECT_EQ(parts.reads, reads);  // painted from the last reading, nothing read

    // From the header's language button: repainted at once, then read afresh.
    ui.language->choose("fr");
    check("fr");
    EXPECT_TRUE(wait_until([&] { return parts.reads > reads; }));
}

TEST_F(DashboardWindow, ClosingWithoutATrayEndsTheWindowAndItsRefreshes) {
    auto w = open(serving());
    // The rest only holds without a tray, so the test stops here if there is one.
    ASSERT_EQ(w->tray(), nullptr);
    w->show();
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
    // A timer left running would go on starting readings for a window that is gone.
    EXPECT_FALSE(w->status_timer()->isActive());
    EXPECT_FALSE(w->tray_notice_shown());
    EXPECT_EQ(parts.wg->stops, 0);  // the WireGuard service keeps serving
}

TEST_F(DashboardWindow, MinimumSizeLeavesTheClientsCardItsRoom) {
    auto w = open();
    // The next test checks the same two numbers from the other side, with the alert showing, so
    // raising the minimum breaks that one and lowering it breaks this one.
    EXPECT_GE(w->minimumWidth(), 880);
    EXPECT_GE(w->minimumHeight(), 720);
    ASSERT_TRUE(parts.paint(*w, blocked()));
    // Smallest window with the alert showing: the case in which the clients card has the least
    // room.
    w->resize(w->minimumSize());
    w->show();
    // The new size reaches the layouts through events, so the height below is only valid after
    // this.
    QCoreApplication::processEvents();
    EXPECT_GE(w->ui().clients_stack->height(), 88);
    w->hide();
}

// On a small laptop screen the window fits and every control can be reached
// whole: nothing squeezed under its own size, no two controls on top of each
// other, and what does not fit scrolls. 900 px is where tile texts start to
// be cut; they then end in "…" with the whole text as tooltip.
TEST_F(DashboardWindow, FitsSmallScreensWithEveryControlWholeAndApart) {
    DashboardReading r = blocked();  // the banner's alert takes the most room
    r.clients = rows(3);
    auto w = open(r);
    EXPECT_LE(w->minimumWidth(), 880);
    EXPECT_LE(w->minimumHeight(), 720);
    for (QSize size : {QSize(880, 720), QSize(900, 720), QSize(1366, 768)}) {
        SCOPED_TRACE(QString("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        w->resize(size);
        w->show();
        // The platform may apply a resize later, so geometry is read only once the window really
        // has this size.
        ASSERT_TRUE(wait_until([&] { return w->size() == size; }));
        // Everything is measured inside the scrolled content and not the visible part, so a button
        // below the fold is fine as long as scrolling can reach it.
        QWidget* content = w->ui().scroll->widget();
        // Forces a pending layout pass now; otherwise the positions could still belong to the
        // previous size.
        content->layout()->activate();
        // Each rectangle is mapped to the content's coordinates, which makes buttons with
        // different parents comparable.
        std::vector<std::pair<QWidget*, QRect>> controls;
        for (auto* b : content->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(w.get())) controls.emplace_back(b, QRect(b->mapTo(content, QPoint()), b->size()));
        // Keeps the loops below from passing on an empty or nearly empty list.
        ASSERT_GE(controls.size(), 6u);
        for (auto& [control, rect] : controls) {
            SCOPED_TRACE(control->objectName().isEmpty() ? control->metaObject()->className()
                                                         : control->objectName().toStdString());
            EXPECT_GE(rect.height(), control->minimumSizeHint().height());
            EXPECT_TRUE(content->rect().contains(rect)) << "reachable by scrolling";
        }
        for (size_t i = 0; i < controls.size(); ++i)
            for (size_t j = i + 1; j < controls.size(); ++j) {
                // A button inside another control (the switch's knob) is part of it.
                if (controls[i].first->isAncestorOf(controls[j].first) ||
                    controls[j].first->isAncestorOf(controls[i].first))
                    continue;
                // Shared pixels count as overlap; buttons that only touch edge to edge do not.
                EXPECT_FALSE(controls[i].second.intersects(controls[j].second))
                    << controls[i].first->metaObject()->className() << " "
                    << controls[i].first->objectName().toStdString() << " over "
                    << controls[j].first->metaObject()->className() << " "
                    << controls[j].first->objectName().toStdString();
            }
        // The hero's buttons keep a gap between them.
        const MainWindowUi& ui = w->ui();
        // Also requires Stop to stand below Start. If Start begins at y 10 and is 32 high, it ends
        // at 42, so Stop must begin at 46 or lower.
        EXPECT_GE(ui.stop->mapTo(content, QPoint()).y() - (ui.start->mapTo(content, QPoint()).y() + ui.start->height()),
                  4);
    }
}

TEST_F(DashboardWindow, CutTileTextsShowWholeAsTooltip) {
    auto w = open(serving());
    widgets::StatTile* tile = w->ui().tile_port;
    // Sets the tile directly, past any reading, with a text far too wide for it at this window
    // size.
    tile->set("UDP 51820", QString(120, 'x'));
    w->resize(900, 720);
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->width() == 900; }));
    EXPECT_EQ(tile->detail->toolTip(), QString(120, 'x'));
    // Proves that the label really is narrower than its text; without this the tooltip check would
    // say nothing about cut texts.
    EXPECT_LT(tile->detail->width(), tile->detail->fontMetrics().horizontalAdvance(QString(120, 'x')));
}

// Reconnect and Unlink are painted from the situation, off with their reason
// as tooltip; what the workflows report repaints at once.
TEST_F(DashboardWindow, ActionsFollowTheSituationAndSayWhyTheyAreOff) {
    auto w = open(serving());
    const MainWindowUi& ui = w->ui();
    EXPECT_TRUE(ui.reconnect->isEnabled());
    EXPECT_TRUE(ui.unlink->isEnabled());
    EXPECT_EQ(ui.wg_badge->text_label()->text(), tr_text("main.badge_wg"));

    DashboardReading missing;
    ASSERT_TRUE(parts.paint(*w, missing));
    EXPECT_FALSE(ui.reconnect->isEnabled());
    EXPECT_FALSE(ui.unlink->isEnabled());
    EXPECT_EQ(ui.reconnect->toolTip(), tr_text("main.action_off_missing"));
    EXPECT_EQ(ui.wg_badge->text_label()->text(), tr_text("main.badge_wg_missing"));

    // Installed but stopped and without a link: Reconnect stays available, and only Unlink goes
    // off, with a reason of its own.
    DashboardReading unlinked = serving();
    unlinked.running = false;
    unlinked.unlinked = true;
    ASSERT_TRUE(parts.paint(*w, unlinked));
    EXPECT_TRUE(ui.reconnect->isEnabled());
    EXPECT_FALSE(ui.unlink->isEnabled());
    EXPECT_EQ(ui.unlink->toolTip(), tr_text("main.action_off_not_linked"));
    EXPECT_EQ(ui.wg_badge->text_label()->text(), tr_text("main.badge_wg_stopped"));

    // Back to the healthy reading first, so that what changes next comes from the workflow's
    // reports alone. No paint() follows them, since each report repaints by itself.
    ASSERT_TRUE(parts.paint(*w, serving()));
    w->flows().report_no_rights(true);
    EXPECT_EQ(ui.hero_title->text(), tr_text("main.state_no_rights"));
    EXPECT_FALSE(ui.stop->isEnabled());
    EXPECT_EQ(ui.unlink->toolTip(), tr_text("main.action_off_no_rights"));
    // Cleared before the next report, so that the not-a-server look is checked without the missing
    // rights mixed in.
    w->flows().report_no_rights(false);
    w->flows().report_foreign(true);
    EXPECT_EQ(ui.hero_title->text(), tr_text("main.state_not_server"));
    EXPECT_FALSE(ui.unlink->isEnabled());
    // The same button now offers something else, so its text depends on the situation and not only
    // on the language.
    EXPECT_EQ(ui.reconnect->text(), tr_text("main.become_server"));
    // Another language still says what the button does now.
    i18n::set_language("es", false);
    // Retranslating has to pick the text for the current situation; falling back to the plain
    // reconnect text would mislabel the button.
    w->retranslate(false);
    EXPECT_EQ(ui.reconnect->text(), tr_text("main.become_server"));
    i18n::set_language("en", false);
}

}  // namespace
}  // namespace ovrin::ui
