#include "tandrel/websocket/ovrin_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "fakes.h"
#include "scripted_channel.h"

namespace ovrin::testing {
namespace {

using namespace std::chrono_literals;

// The command history as the window gets it.
ojson history(const ws::NotifyContext& ctx) {
    ojson out = ojson::array();
    for (const auto& c : ctx.state().commands) out.push_back(c.to_json());
    return out;
}

std::vector<std::string> names_of(const ws::FormFields& f) {
    std::vector<std::string> out;
    for (const auto& [k, v] : f) out.push_back(k);
    return out;
}

std::string field(const ws::FormFields& f, const std::string& key) {
    for (const auto& [k, v] : f)
        if (k == key) return v;
    return "<absent>";
}

TEST(ParseCommand, FrameShapes) {
    base::LogCapture logs;
    EXPECT_FALSE(ws::parse_command("not json {"));
    EXPECT_TRUE(logs.contains("[commands] non-JSON message: 'not json {'"));
    EXPECT_FALSE(ws::parse_command("[1, 2]"));
    EXPECT_FALSE(ws::parse_command(R"({"message": "add"})"));
    EXPECT_FALSE(ws::parse_command(R"({"other": {}})"));
    auto cmd = ws::parse_command(R"({"message": {"mode": "add", "name": "x"}})");
    ASSERT_TRUE(cmd);
    EXPECT_EQ((*cmd)["name"], "x");
}

TEST(ParseCommand, DeeplyNestedFrameIsRefusedWithoutCrashing) {
    base::LogCapture logs;
    std::string deep = R"({"message": {"mode": "add", "name": )" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "}}";
    EXPECT_FALSE(ws::parse_command(deep));
    EXPECT_TRUE(logs.contains("[commands] non-JSON message:"));
    // Brackets inside texts do not count.
    auto ok = ws::parse_command(R"({"message": {"mode": "add", "name": ")" + std::string(1000, '[') + R"("}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["name"].get<std::string>().size(), 1000u);
}

TEST(ParseCommand, LongNonJsonFrameIsCutInTheLog) {
    base::LogCapture logs;
    EXPECT_FALSE(ws::parse_command(std::string(500, 'z')));
    EXPECT_TRUE(logs.contains("'" + std::string(200, 'z') + "'"));
    EXPECT_FALSE(logs.contains(std::string(201, 'z')));
}

TEST(HandleMessage, UnknownModesAreIgnoredAndNotRecorded) {
    Fixture f;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "reboot"}}), "IGNORED");
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"name", "x"}}), "IGNORED");
    EXPECT_TRUE(logs.contains("[commands] unknown mode: 'reboot'"));
    EXPECT_TRUE(f.ctx->state().commands.empty());
}

TEST(HandleMessage, FailuresBecomeErrorAndAreRecorded) {
    Fixture f;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "add"}}), "ERROR");  // no name
    f.backend->fail_add = true;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "add"}, {"name", "p"}}), "ERROR");
    EXPECT_TRUE(logs.contains("[commands] 'add' failed: add failed"));
    EXPECT_EQ(history(*f.ctx),
              (ojson::array({{{"mode", "add"}, {"name", nullptr}, {"result", "ERROR"}},
                             {{"mode", "add"}, {"name", "p"}, {"result", "ERROR"}}})));
}

TEST(HandleMessage, HistoryKeepsTheLatestFifty) {
    Fixture f;
    for (int i = 0; i < 51; ++i) ws::handle_message(*f.ctx, ojson{{"mode", "delete"}, {"name", "c" + std::to_string(i)}});
    ojson h = history(*f.ctx);
    ASSERT_EQ(h.size(), 50u);
    EXPECT_EQ(h.front()["name"], "c1");
    EXPECT_EQ(h.back()["name"], "c50");
}

struct DaysCase {
    ojson value;  // null member: absent
    int days;
};

class AddDays : public ::testing::TestWithParam<DaysCase> {};

TEST_P(AddDays, ValidityFromTheCommand) {
    Fixture f;
    ojson cmd = {{"mode", "add"}, {"name", "phone"}};
    if (!GetParam().value.is_discarded()) cmd["days_expiration"] = GetParam().value;
    ws::handle_message(*f.ctx, cmd);
    ASSERT_EQ(f.backend->added.size(), 1u);
    EXPECT_EQ(f.backend->added[0].second, GetParam().days);
}

INSTANTIATE_TEST_SUITE_P(Values, AddDays,
                         ::testing::Values(DaysCase{ojson(ojson::value_t::discarded), 365}, DaysCase{0, 365},
                                           DaysCase{nullptr, 365}, DaysCase{"", 365}, DaysCase{"soon", 365},
                                           DaysCase{30, 30}, DaysCase{" 45 ", 45}, DaysCase{7.9, 7}));

TEST(CmdAdd, PostsTheFieldsInOrderAndMailsTheConfig) {
    Fixture f(ojson{{"smtp", {{"host", "mail.test"}}}});
    ojson cmd = {{"mode", "add"},        {"name", "phone"},  {"token", "cmdtok"},   {"comment", "hi"},
                 {"first_name", "Ana"},  {"last_name", nullptr}, {"email", "ana@x.y"}, {"user", "aNA"},
                 {"vpn_name", "home"},   {"LANG", "en"},
                 {"index_content", {{"emails", {{"new_client_certificate", "Your VPN"}}}}}};
    EXPECT_EQ(ws::handle_message(*f.ctx, cmd), "OK");
    ASSERT_EQ(f.rec.posts.size(), 1u);
    const auto& p = f.rec.posts[0];
    EXPECT_EQ(p.url, "http://127.0.0.1:9/add-user-notify/");
    EXPECT_EQ(names_of(p.fields), (std::vector<std::string>{"token", "name", "comment", "first_name", "email"}));
    EXPECT_EQ(field(p.fields, "token"), "cmdtok");
    ASSERT_EQ(f.rec.mails.size(), 1u);
    const auto& m = f.rec.mails[0];
    EXPECT_EQ(m.to, "ana@x.y");
    EXPECT_EQ(m.user, "Ana");
    EXPECT_EQ(m.kind, "new");
    EXPECT_EQ(m.lang, "en");
    EXPECT_EQ(m.vpn_name, "home");
    EXPECT_EQ(m.conf, f.tmp / "clients" / "phone.conf");
    EXPECT_EQ(m.subject, std::optional<std::string>("Your VPN \"phone\""));
}

TEST(CmdAdd, RefusedPostKeepsTheClientAndSendsNoMail) {
    Fixture f(ojson{{"smtp", {{"host", "mail.test"}}}});
    f.rec.answer = "OK\n";  // not exactly OK
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "add"}, {"name", "phone"}, {"email", "a@b.c"}}), "ERROR");
    EXPECT_EQ(f.backend->clients.count("phone"), 1u);
    EXPECT_TRUE(f.rec.mails.empty());
    EXPECT_EQ(field(f.rec.posts[0].fields, "token"), "devtok");
    EXPECT_EQ(field(f.rec.posts[0].fields, "comment"), "");
}

TEST(CmdDelete, RemovesAndReports) {
    Fixture f;
    f.backend->add_client("phone", 365);
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "delete"}, {"name", "phone"}}), "OK");
    EXPECT_EQ(f.backend->clients.count("phone"), 0u);
    EXPECT_EQ(f.rec.posts[0].url, "http://127.0.0.1:9/remove-user-notify/");
    EXPECT_EQ(f.rec.posts[0].fields, (ws::FormFields{{"token", "devtok"}, {"name", "phone"}}));
}

// A value with a line break (or worse) from the backend writes the lines an
// ordinary one writes, no more: it cannot forge a log line of its own.
TEST(HandleMessage, OutsideValuesCannotForgeALogLine) {
    const std::string forged = "n1\r\n2027-01-01 00:00:00,000 INFO main: PreUp = touch x\x1b[2K\xe2\x80\xae\xff";
    const std::string shown = "n1\\r\\n2027-01-01 00:00:00,000 INFO main: PreUp = touch x\\x1b[2K\\u202e\\xff";
    struct Case {
        const char* what;
        std::function<ojson(const std::string&)> frame;
        std::function<void(Fixture&, const std::string&)> prepare = [](Fixture&, const std::string&) {};
    } cases[] = {
        {"deleted client", [](const std::string& v) { return ojson{{"mode", "delete"}, {"name", v}}; }},
        {"created client", [](const std::string& v) { return ojson{{"mode", "add"}, {"name", v}}; }},
        {"stale config",
         [](const std::string& v) { return ojson{{"mode", "url"}, {"name", v}}; },
         [](Fixture& f, const std::string& v) {
             f.backend->add_client(v, 30);
             f.backend->pareja[v] = false;
         }},
        {"port", [](const std::string& v) { return ojson{{"mode", "port"}, {"port", v}, {"action", "ON"}}; }},
        {"unknown mode", [](const std::string& v) { return ojson{{"mode", v}}; }},
    };
    auto lines_of = [](const Case& c, const std::string& value) {
        Fixture f;
        c.prepare(f, value);
        base::LogCapture logs;
        ws::handle_message(*f.ctx, c.frame(value));
        return base::split_lines(logs.text());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> ordinary = lines_of(c, "phone");
        const std::vector<std::string> hostile = lines_of(c, forged);
        ASSERT_FALSE(ordinary.empty());
        EXPECT_EQ(hostile.size(), ordinary.size()) << base::join(hostile, "\n");
        bool named = false;
        for (const std::string& line : hostile) {
            EXPECT_TRUE(base::is_log_safe(line)) << line;
            named = named || line.find(shown) != std::string::npos;
        }
        EXPECT_TRUE(named) << base::join(hostile, "\n");
    }
}

struct PortCase {
    ojson cmd;
    std::string posted_action, posted_port;
    bool active;
};

class CmdPort : public ::testing::TestWithParam<PortCase> {};

// Counts the cycles a trigger causes.
class CountingService : public tandrel::service::ThreadService {
public:
    CountingService() : ThreadService("CountingService", 3600) {}
    ~CountingService() override { stop(); }
    void tick() override { ++ticks; }
    std::atomic<int> ticks{0};
};

TEST_P(CmdPort, PostsThenUpdatesThePortFileAndTheRouter) {
    Fixture f;
    f.rec.port_file = {{"SSH", true}, {"VPN", false}};
    auto upnp = std::make_shared<CountingService>();
    upnp->start();
    ASSERT_TRUE(eventually([&] { return upnp->ticks == 1; }));
    f.ctx->upnp_service = upnp;
    ojson cmd = GetParam().cmd;
    cmd["mode"] = "port";
    EXPECT_EQ(ws::handle_message(*f.ctx, cmd), "OK");
    EXPECT_EQ(f.rec.posts[0].fields, (ws::FormFields{{"token", "devtok"},
                                                     {"action", GetParam().posted_action},
                                                     {"port", GetParam().posted_port}}));
    EXPECT_EQ(f.rec.port_file[GetParam().posted_port], GetParam().active);
    EXPECT_TRUE(eventually([&] { return upnp->ticks == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Commands, CmdPort,
                         ::testing::Values(PortCase{{{"ssh_active", false}}, "OFF", "SSH", false},
                                           PortCase{{{"vpn_active", true}}, "ON", "VPN", true},
                                           PortCase{{{"action", "on"}}, "on", "VPN", true},
                                           PortCase{{{"port", "SSH"}, {"action", "off"}}, "off", "SSH", false}));

TEST(CmdPortRefused, PortFileUntouched) {
    Fixture f;
    f.rec.port_file = {{"SSH", true}};
    f.rec.answer = ojson{{"error", "HTTP 500"}};
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "port"}, {"ssh_active", false}}), "ERROR");
    EXPECT_TRUE(f.rec.port_file["SSH"]);
}

TEST(CmdPortUnknown, LogsTheMissingPort) {
    Fixture f;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "port"}, {"port", "WEB"}, {"action", "ON"}}), "OK");
    EXPECT_TRUE(logs.contains("[commands] port 'WEB' is not in "));
    EXPECT_TRUE(logs.contains("[commands] port WEB -> ON (OK)"));
}

TEST(CmdUrl, UploadsTheClientFile) {
    Fixture f;
    f.backend->add_client("phone", 365);
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "url"}, {"name", "phone"}, {"vpn_name", "home"}, {"token", "t2"}}),
              "OK");
    const auto& p = f.rec.posts[0];
    EXPECT_EQ(p.url, "http://127.0.0.1:9/get-ovpn-file-notify/");
    EXPECT_EQ(p.fields, (ws::FormFields{{"name", "phone"}, {"vpn_name", "home"}, {"token", "devtok"}}));
    ASSERT_TRUE(p.file);
    EXPECT_EQ(p.file->field, "file");
    EXPECT_EQ(p.file->filename, "phone.conf");
    EXPECT_EQ(p.file->path, f.tmp / "clients" / "phone.conf");
}

TEST(CmdUrl, RefusedWhileTheServerIsDown) {
    Fixture f;
    f.backend->add_client("phone", 365);
    f.backend->running = false;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "url"}, {"name", "phone"}}), "ERROR");
    EXPECT_TRUE(f.rec.posts.empty());
    EXPECT_TRUE(logs.contains("The server is stopped: the config for 'phone' will not be delivered until it starts."));
}

TEST(CmdUrl, StaleConfigIsRecreatedBeforeUpload) {
    Fixture f;
    f.backend->add_client("phone", 30);
    f.backend->pareja["phone"] = false;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "url"}, {"name", "phone"}}), "OK");
    EXPECT_EQ(f.backend->removed, (std::vector<std::string>{"phone"}));
    ASSERT_EQ(f.backend->added.size(), 2u);
    EXPECT_EQ(f.backend->added[1].second, 365);
    EXPECT_TRUE(logs.contains("[commands] config for 'phone' does not match its peer: recreating it"));
}

TEST(CmdUrl, MissingConfigIsAnError) {
    Fixture f;
    base::LogCapture logs;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "url"}, {"name", "ghost"}}), "ERROR");
    EXPECT_TRUE(logs.contains("Config for client 'ghost' does not exist."));
}

TEST(CmdCert, MailsWhenASmtpServerIsSet) {
    Fixture f(ojson{{"smtp", {{"host", "mail.test"}}}});
    f.backend->add_client("phone", 365);
    f.backend->running = false;  // not checked on the mail path
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "cert"}, {"name", "phone"}, {"email", "a@b.c"}}), "OK");
    ASSERT_EQ(f.rec.mails.size(), 1u);
    EXPECT_EQ(f.rec.mails[0].kind, "cert");
    EXPECT_EQ(f.rec.mails[0].lang, "es");
    EXPECT_FALSE(f.rec.mails[0].subject);
    f.rec.mail_result = false;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "cert"}, {"name", "phone"}, {"email", "a@b.c"}}), "ERROR");
}

TEST(CmdCert, AnEmptyAddressTakesTheUploadWay) {
    Fixture f(ojson{{"smtp", {{"host", "mail.test"}}}});
    f.backend->add_client("phone", 365);
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "cert"}, {"name", "phone"}, {"email", ""}}), "OK");
    EXPECT_TRUE(f.rec.mails.empty());
    ASSERT_EQ(f.rec.posts.size(), 1u);
    EXPECT_EQ(f.rec.posts[0].url, "http://127.0.0.1:9/get-ovpn-file-notify/");
}

TEST(CmdCert, WithoutSmtpFallsBackToTheUploadAndItsRefusal) {
    Fixture f;
    f.backend->add_client("phone", 365);
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "cert"}, {"name", "phone"}, {"email", "a@b.c"}}), "OK");
    EXPECT_EQ(f.rec.posts.size(), 1u);
    f.backend->running = false;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "cert"}, {"name", "phone"}}), "ERROR");
    EXPECT_EQ(f.rec.posts.size(), 1u);
}

TEST(RelayAndPlan, HandedToTheHostWhenItListens) {
    Fixture f;
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "relay"}}), "IGNORED");
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "plan"}}), "IGNORED");
    std::vector<ojson> seen;
    f.ctx->set_hooks({.on_relay_change = [&](const ojson& c) { seen.push_back(c); },
                      .on_plan_change = [&](const ojson& c) { seen.push_back(c); }});
    ojson relay = {{"mode", "relay"}, {"action", "enable"}, {"relay", {{"endpoint", "r:1"}}}};
    EXPECT_EQ(ws::handle_message(*f.ctx, relay), "OK");
    EXPECT_EQ(ws::handle_message(*f.ctx, ojson{{"mode", "plan"}, {"plan", {{"name", "pro"}}}}), "OK");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], relay);
    EXPECT_EQ(history(*f.ctx).size(), 4u);
}

TEST(Sync, AbsentListTouchesNothing) {
    Fixture f;
    f.backend->add_client("a", 365);
    EXPECT_TRUE(ws::rehacer_clientes(*f.ctx, std::nullopt).lines.empty());
    EXPECT_EQ(f.backend->clients.size(), 1u);
}

// A rebuild keeps every client whose file and peer agree (a phone that scanned
// its code once keeps connecting), remakes the broken ones, adds the new ones
// and deletes those the account no longer lists.
TEST(Sync, KeepsIntactClientsAndRemakesOnlyTheRest) {
    Fixture f;
    f.backend->add_client("phone", 30);
    f.backend->add_client("broken", 30);
    f.backend->add_client("no-file", 30);
    f.backend->add_client("old", 30);
    f.backend->pareja["broken"] = false;
    fs::remove(f.tmp / "clients" / "no-file.conf");
    FakeBackend::write(f.tmp / "clients" / "stray.conf", "x");
    f.backend->added.clear();
    auto sync = ws::rehacer_clientes(*f.ctx, std::vector<std::string>{"phone", "broken", "no-file", "tablet"}, "home");
    EXPECT_EQ(sync.lines, (std::vector<std::string>{
                              "Deleted client 'old': it is not in the account's list.",
                              "Client 'phone' kept its keys; config uploaded (OK).",
                              "Client 'broken' recreated with new keys; config uploaded (OK).",
                              "Client 'no-file' recreated with new keys; config uploaded (OK).",
                              "Client 'tablet' created; config uploaded (OK).",
                              "Kept the keys of 'phone': their devices stay connected.",
                              "New keys for 'broken', 'no-file': their devices must import the config again.",
                              "Deleted orphaned config 'stray.conf'."}));
    EXPECT_EQ(sync.kept, (std::vector<std::string>{"phone"}));
    EXPECT_EQ(f.backend->refreshed, (std::vector<std::string>{"phone"})) << "kept files get today's endpoint";
    EXPECT_EQ(sync.renewed, (std::vector<std::string>{"broken", "no-file"}));
    EXPECT_EQ(sync.created, (std::vector<std::string>{"tablet"}));
    EXPECT_EQ(sync.removed, (std::vector<std::string>{"old"}));
    // The kept client's file is the one it had: same key, never rewritten.
    EXPECT_EQ(read_file(f.tmp / "clients" / "phone.conf"), "[Interface]\nPrivateKey = k1\n");
    std::vector<std::string> made;
    for (const auto& [n, d] : f.backend->added) made.push_back(n);
    EXPECT_EQ(made, (std::vector<std::string>{"broken", "no-file", "tablet"}));
    EXPECT_EQ(f.backend->list_clients(), (std::vector<std::string>{"broken", "no-file", "phone", "tablet"}));
    EXPECT_FALSE(fs::exists(f.tmp / "clients" / "stray.conf"));
    // Every listed client's config goes up, kept ones included.
    ASSERT_EQ(f.rec.posts.size(), 4u);
    EXPECT_EQ(field(f.rec.posts[0].fields, "name"), "phone");
    EXPECT_EQ(field(f.rec.posts[0].fields, "vpn_name"), "home");
    EXPECT_TRUE(f.ctx->state().commands.empty());  // not part of the history
}

TEST(Sync, EmptyListWithTheServerDown) {
    Fixture f;
    f.backend->add_client("a", 30);
    f.backend->running = false;
    auto sync = ws::rehacer_clientes(*f.ctx, std::vector<std::string>{});
    EXPECT_EQ(sync.lines, (std::vector<std::string>{"Deleted client 'a': it is not in the account's list."}));
    EXPECT_TRUE(f.backend->list_clients().empty());
    f.backend->add_client("kept", 30);
    auto down = ws::rehacer_clientes(*f.ctx, std::vector<std::string>{"kept", "n", "n"});
    EXPECT_EQ(down.lines, (std::vector<std::string>{"Client 'kept' kept its keys.", "Client 'n' created.",
                                                    "Kept the keys of 'kept': their devices stay connected.",
                                                    "The server is stopped: configs will be delivered when it starts."}));
    EXPECT_TRUE(f.rec.posts.empty());
}

// A rebuild asked to stop (the program quits) ends between two clients: the
// client in progress is finished, nothing after it is touched, and the later
// sweeps do not run on a half-done list. Every file of a rebuild shares one
// lookup of the public address.
TEST(Sync, StopsBetweenClientsAndSharesOneAddressLookup) {
    const std::string stopped = "Rebuild of the clients stopped: the clients not reached are made at the next start.";
    struct Case {
        const char* name;
        size_t stop_after;  // clients made before the stop is asked
        std::vector<std::string> lines;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"before anything", 0, {stopped}, {"kept", "old"}},
        {"after two clients", 2,
         {"Deleted client 'old': it is not in the account's list.", "Client 'kept' kept its keys; config uploaded (OK).",
          "Client 'a' created; config uploaded (OK).", "Client 'b' created; config uploaded (OK).", stopped,
          "Kept the keys of 'kept': their devices stay connected."},
         {"a", "b", "kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.backend->add_client("kept", 30);
        f.backend->add_client("old", 30);
        f.backend->added.clear();
        f.backend->held_files = 0;
        FakeBackend::write(f.tmp / "clients" / "stray.conf", "x");
        auto sync = ws::rehacer_clientes(*f.ctx, std::vector<std::string>{"kept", "a", "b", "c", "d"}, "home",
                                         [&] { return f.backend->added.size() >= c.stop_after; });
        EXPECT_TRUE(sync.stopped);
        EXPECT_EQ(sync.lines, c.lines);
        EXPECT_EQ(f.backend->list_clients(), c.left);
        EXPECT_TRUE(fs::exists(f.tmp / "clients" / "stray.conf")) << "no sweep on a half-done list";
        EXPECT_EQ(*f.backend->holds, 0) << "the hold ends with the rebuild";
    }
    Fixture f;
    f.backend->add_client("kept", 30);
    f.backend->held_files = 0;
    auto sync = ws::rehacer_clientes(*f.ctx, std::vector<std::string>{"kept", "a", "b"});
    EXPECT_FALSE(sync.stopped);
    EXPECT_EQ(f.backend->held_files, 3) << "the refresh and both adds share the held address";
    EXPECT_EQ(*f.backend->holds, 0);
}

TEST(Orphans, OnlyInsideTheDataDirectory) {
    TempDir other;
    FakeBackend::write(other / "x.conf", "x");
    Fixture inside;
    FakeBackend::write(inside.tmp / "clients" / "x.conf", "x");
    FakeBackend::write(inside.tmp / "clients" / "keep.txt", "x");
    EXPECT_EQ(ws::_confs_huerfanas(*inside.ctx, {}), (std::vector<fs::path>{inside.tmp / "clients" / "x.conf"}));
    EXPECT_TRUE(ws::_confs_huerfanas(*inside.ctx, {"x"}).empty());
    for (const fs::path& dir : {other.path(), inside.tmp.path() / ".." / other.path().filename(), inside.tmp.path()}) {
        Fixture f(ojson{{"data_dir", inside.tmp.path().string()}, {"wireguard", {{"configs_dir", dir.string()}}}});
        EXPECT_TRUE(ws::_confs_huerfanas(*f.ctx, {}).empty()) << dir;
    }
}

// ------------------------------------------------------------ command loop

TEST(CommandLoop, AnnouncesItselfAndRunsEachValidCommand) {
    Fixture f;
    auto script = std::make_shared<ChannelScript>();
    f.ctx->open_channel = scripted(script);
    f.ctx->timing = {5ms, 20ms, 400ms, 5ms};
    f.backend->add_client("a", 365);
    script->sessions = {{false, -1, 1006,
                         {"garbage", "[]", R"({"message": "x"})", R"({"message": {"mode": "reboot"}})",
                          R"({"message": {"mode": "delete", "name": "a"}})"}}};
    base::LogCapture logs;
    LoopService svc([c = f.ctx] { return ws::command_loop(c); });
    svc.start();
    ASSERT_TRUE(eventually([&] { return script->attempt_count() >= 2; }));
    svc.stop();
    EXPECT_EQ(script->sent_frames()[0], R"({"type": "text", "content": "agent ready"})");
    EXPECT_EQ(script->urls[0], "ws://127.0.0.1:9/ws/add-client/?token=wst&device_id=dev123");
    EXPECT_EQ(history(*f.ctx), (ojson::array({{{"mode", "delete"}, {"name", "a"}, {"result", "OK"}}})));
    EXPECT_TRUE(logs.contains("[commands] connected to 127.0.0.1:9"));
    EXPECT_TRUE(logs.contains("[commands] non-JSON message: 'garbage'"));
    EXPECT_TRUE(logs.contains("[commands] connection closed: script"));
    EXPECT_FALSE(f.ctx->state().commands_connected);
}

}  // namespace
}  // namespace ovrin::testing
