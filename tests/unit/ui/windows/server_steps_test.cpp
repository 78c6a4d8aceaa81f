// The main window's server sequences without the window: what each one leaves
// in the data folder, at the backend and in the activity lines.
#include "integration/server_steps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/auth/client.h"
#include "shell/auth/session_store.h"
#include "base/platform.h"
#include "base/process.h"
#include "desktop_env.h"
#include "shell/host_paths.h"
#include "server_world.h"
#include "ui/workers.h"

namespace ovrin::ui {
namespace {

using namespace testing;
using ovrin::testing::TempDir;
namespace steps = integration::steps;
using steps::Lines;
using shell::i18n::t;
namespace session_store = auth::session_store;

// Gives the device id of each event of this kind, in the backend's order, with "" for an event
// that has none. Tests compare the whole list, so one check covers both how often the event
// happened and for which machine.
std::vector<std::string> event_kinds(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& ev : backend().control("GET", "/control/events"))
        if (ev["kind"] == kind) out.push_back(ev.value("device_id", ""));
    return out;
}

class Steps : public ::testing::Test {
protected:
    void SetUp() override {
        // Nobody serves the account, and no event of that is left.
        backend().control("POST", "/control/unlink", {{"email", EMAIL}});
        // Comes after the unlink, since that request can itself leave an event, which event_kinds
        // would then count in the test.
        reset_backend();
        client->login(EMAIL, PASSWORD);
    }
    // An answer queued with /control/next waits at the backend until a request takes it. One that
    // a test left unused would otherwise hit the next test. The agent is stopped because
    // provisioning leaves it running.
    void TearDown() override {
        backend().control("DELETE", "/control/next");
        if (agent_) agent_->stop();
    }

    // Made on first use and then kept, so the device id linked at the backend, the saved
    // credentials and the agent a step works on all belong to the same machine. Tests that never
    // ask for it run without an agent.
    integration::AgentController& agent() {
        if (!agent_) agent_ = std::make_shared<integration::AgentController>(config, client, world.seams());
        return *agent_;
    }
    fs::path data() const { return config.data_dir(); }
    // The machine serving the account as the backend has it, with what serving leaves here.
    ojson serve_here() {
        // The link comes first because the record it returns is what the agent then saves as its
        // credentials and port configuration.
        ojson record = backend().link(agent().device_id());
        agent().save_credentials(record);
        agent().write_upnp_yaml(record["upnp_config"]);
        // The content is filler: the tests only look at whether these files are still there.
        for (const char* f : {"relay.key", "relay.key.owner", "wg-relay.conf"}) std::ofstream(data() / f) << "x\n";
        // Two clients, so that a list left alone (size 2) can be told from one that was deleted
        // (empty).
        world.peers->add_client("phone", 30);
        world.peers->add_client("laptop", 30);
        return record;
    }

    TempDir dir;
    shell::Config config = make_config(dir, "[wireguard]\ninterface_name = wgt\n");
    ClientPtr client = std::make_shared<auth::AuthClient>(config);
    FakeServer wg{config};
    QuietAgent world{config.data_dir()};
    std::shared_ptr<integration::AgentController> agent_;
};

// Each of the three flags can be true, false or unset, and unset means unknown, not missing. The
// false ones are named in the order tunnel_forwarding, lan_forwarding, nat: {true, false, false}
// gives "lan_forwarding, nat", with or without an interface. With nothing false, a known interface
// gives the ready line and an unknown one gives no line at all. A check that fails gives one line
// with its error instead.
TEST(LanAccessLines, OnlyFalseValuesAreMissing) {
    TempDir dir;
    shell::Config config = make_config(dir);
    FakeServer wg(config);
    struct Case {
        const char* what;
        wireguard::LanAccess lan;
        std::optional<std::string> error;
        Lines expected;
    } cases[] = {
        {"all in place", {true, true, true, "eth0"}, {}, {t("main.lan_ready", {{"iface", "eth0"}})}},
        {"the platform cannot tell", {{}, {}, {}, "en0"}, {}, {t("main.lan_ready", {{"iface", "en0"}})}},
        {"nothing known at all", {}, {}, {}},
        {"no NAT", {true, true, false, "eth0"}, {}, {t("main.lan_missing", {{"what", "nat"}})}},
        {"forwarding off, NAT unknown",
         {false, false, {}, "eth0"},
         {},
         {t("main.lan_missing", {{"what", "tunnel_forwarding, lan_forwarding"}})}},
        {"missing without a LAN interface", {true, false, false, {}}, {}, {t("main.lan_missing", {{"what", "lan_forwarding, nat"}})}},
        {"the check fails", {}, "sysctl not found", {t("main.lan_unknown", {{"error", "sysctl not found"}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wg.lan = c.lan;
        // Set for each row, even when empty, so that no row sees the error of another.
        wg.lan_error = c.error;
        EXPECT_EQ(steps::lan_access_lines(wg), c.expected);
    }
}

// The three stages use one server in turn: tools not installed, no configuration yet, already
// running. The start flag tells the caller whether start_server is still to be called, so it is
// true only in the middle stage.
TEST_F(Steps, PrepareMakesTheConfigurationOnceAndStartsOnlyAStoppedServer) {
    wg.installed = false;
    steps::Prepared p = steps::prepare_server(wg);
    EXPECT_EQ(p.lines, Lines{t("main.log_wg_missing", {{"hint", "apt install wireguard-tools"}})});
    EXPECT_FALSE(p.start);
    EXPECT_FALSE(wg.server_config_exists());

    wg.installed = true;
    p = steps::prepare_server(wg);
    // Can only be read after prepare_server, which has just made the keys. The activity line shows
    // no more than the first 12 characters.
    std::string key = wg.get_server_public_key().value();
    EXPECT_EQ(p.lines, Lines{t("main.log_server_generated", {{"key", key.substr(0, 12)}})});
    EXPECT_TRUE(p.start);
    // A server about to be started gets its forwarding from start_server, so preparing must not
    // set it up as well. Only a server that is already running, which skips the start, gets it
    // here.
    EXPECT_EQ(wg.count("forwarding"), 0);

    // Running already: the same keys, and forwarding and the LAN report here.
    wg.running = true;
    wg.warnings = {"iptables not found"};
    p = steps::prepare_server(wg);
    EXPECT_EQ(p.lines, (Lines{t("main.log_server_loaded", {{"key", key.substr(0, 12)}}),
                              t("main.log_warning", {{"text", "iptables not found"}}),
                              t("main.lan_ready", {{"iface", "eth0"}})}));
    EXPECT_FALSE(p.start);
    // The key pair must survive a second prepare: clients hold the server's public key in their
    // own configuration and could not connect after a change.
    EXPECT_EQ(wg.get_server_public_key(), key);
}

// A plain file where the data folder belongs makes writing the configuration fail whatever rights
// the tests run with, which removing permissions would not do for root. The failure comes back as
// a line with start false, not as an exception.
TEST_F(Steps, PrepareFailureStopsBeforeStarting) {
    TempDir other;
    std::ofstream(other / "data") << "a file where the data folder should be\n";
    shell::Config broken = make_config(other);
    FakeServer blocked(broken);
    steps::Prepared p = steps::prepare_server(blocked);
    ASSERT_EQ(p.lines.size(), 1u);
    // Only the beginning is compared, because the rest is the system's own error text. The message
    // filled with an empty error serves as the prefix, which works as long as the error stands at
    // its end.
    EXPECT_EQ(p.lines[0].rfind(t("main.log_prepare_error", {{"error", ""}}), 0), 0u) << p.lines[0];
    EXPECT_FALSE(p.start);
}

// The order of the lines is fixed: started, then the forwarding warnings, then the LAN report.
// Missing NAT is only reported and does not undo the start. Unlike prepare_server, a failed start
// throws, and the caller has to show the message.
TEST_F(Steps, StartReportsForwardingAndTheLanAndFailsWithTheManagersMessage) {
    wg.create_server_config();
    wg.warnings = {"no sysctl"};
    wg.lan = {true, true, false, "eth0"};
    EXPECT_EQ(steps::start_server(wg), (Lines{t("main.log_started"), t("main.log_warning", {{"text", "no sysctl"}}),
                                              t("main.lan_missing", {{"what", "nat"}})}));
    EXPECT_TRUE(wg.running);

    wg.running = false;
    wg.set_start_error("unit failed");
    try {
        steps::start_server(wg);
        FAIL() << "no error";
    } catch (const wireguard::WireGuardError& e) {
        EXPECT_STREQ(e.what(), "unit failed");
    }
}

// Stopping and unlinking are different things: the backend gets a release event for this machine,
// but the account keeps naming it as its server and the credentials stay, so it can serve again
// without registering.
TEST_F(Steps, StopTellsTheBackendWithoutUnlinking) {
    serve_here();
    wg.create_server_config();
    wg.running = true;
    EXPECT_EQ(steps::stop_server(wg, agent(), *client), Lines{t("main.log_stopped")});
    EXPECT_FALSE(wg.running);
    EXPECT_EQ(event_kinds("released"), std::vector<std::string>{agent().device_id()});
    EXPECT_EQ(backend().control("GET", "/control/account?email=" + EMAIL)["device"]["device_id"], agent().device_id());
    EXPECT_TRUE(fs::exists(data() / "agent.yaml"));

    // The notice failing is for the program log only.
    wg.running = true;
    backend().control("POST", "/control/next", {{"path", "/api/ovrin/device/release/"}, {"preset", "500-html"}});
    // Has to exist before the stop, as the failed notice is written to the log during that call.
    // The returned lines are the same as in a stop that went well.
    base::LogCapture log;
    EXPECT_EQ(steps::stop_server(wg, agent(), *client), Lines{t("main.log_stopped")});
    EXPECT_TRUE(log.contains("no se pudo avisar al backend de la parada")) << log.text();

    wg.running = true;
    // A failing notice is tolerated, but a failure to stop the tunnel itself reaches the caller as
    // an exception.
    wg.set_stop_error("unit stuck");
    EXPECT_THROW(steps::stop_server(wg, agent(), *client), wireguard::WireGuardError);
}

// Leaving is stop, release the ports, unlink, delete the local data and turn off start at boot. A
// backend that fails changes the third line and nothing else on this machine. Both rounds share
// the fixture, so each one sets the serving state up again after the previous round deleted it.
TEST_F(Steps, LeavingStopsUnlinksAndDeletesEvenWhenTheBackendFails) {
    struct Case {
        const char* what;
        bool backend_fails;
    } cases[] = {{"backend answers", false}, {"backend fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_backend();
        serve_here();
        wg.create_server_config();
        wg.running = true;
        // Start at boot on, as systemd has it.
        TempDir root;
        base::ScopedPlatform linux("Linux");
        shell::ScopedHostPaths host(root.path());
        // The unit file makes start at boot look switched on, and the run folder makes systemd
        // look like the running init. Both lie under the temporary root, so the real system is not
        // touched.
        fs::create_directories(root / "etc/systemd/system");
        fs::create_directories(root / "run/systemd/system");
        std::ofstream(root / "etc/systemd/system/ovrin-agent.service") << "[Unit]\n";
        base::ScriptedRunner run;
        // Lets systemctl succeed without running it, so that turning the unit off gives its normal
        // line.
        run.on({"systemctl"}, base::RunResult{0, "", "", false});
        if (c.backend_fails)
            backend().control("POST", "/control/next", {{"path", "/api/ovrin/device/unregister/"}, {"preset", "500-html"}});

        Lines lines = steps::leave_machine(wg, agent(), *client);

        // An assertion, because the checks below index into the four lines.
        ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], t("main.log_stopped"));
        EXPECT_EQ(lines[1], t("agent.ports_released", {{"ports", "51820/UDP"}}));
        // The scripted answer is an HTML page, so the error shown is that of an answer that is not
        // JSON.
        if (c.backend_fails)
            EXPECT_EQ(lines[2], t("main.log_unlink_error", {{"error", t("auth.invalid_json")}}));
        else
            EXPECT_EQ(lines[2], t("main.log_unlinked"));
        EXPECT_EQ(lines[3], t("main.log_autostart_off"));
        EXPECT_FALSE(wg.running);
        // The list of releases grows over both rounds, so only its last entry belongs to this one.
        EXPECT_EQ(world.released().back(), data() / "UPNP_conf.yaml");
        for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf"})
            EXPECT_FALSE(fs::exists(data() / f)) << f;
        EXPECT_TRUE(world.peers->list_clients().empty());
        EXPECT_FALSE(fs::exists(root / "etc/systemd/system/ovrin-agent.service"));
        EXPECT_FALSE(agent().serves_here());
        ojson device = backend().control("GET", "/control/account?email=" + EMAIL)["device"];
        // The account has no device left exactly when the backend answered. After the failure it
        // still names this machine, although everything local is gone.
        EXPECT_EQ(device.is_null(), !c.backend_fails);
        backend().control("DELETE", "/control/next");
    }
}

// The machine is set up as serving on purpose. With false as the first argument, sign_out must
// leave all of that alone: the tunnel runs on, the credentials and both clients stay, and the
// backend hears of no unregistering. Only the saved session and the client's tokens go.
TEST_F(Steps, SignOutOfAMachineThatNeverServedOnlyForgetsTheSignIn) {
    serve_here();
    // Saved first, so that the check for no session below proves a deletion. The refresh token is
    // there because SetUp signed in.
    session_store::save(data(), EMAIL, *client->refresh_token());
    wg.create_server_config();
    wg.running = true;

    EXPECT_TRUE(steps::sign_out(false, wg, agent(), *client, config).empty());

    EXPECT_FALSE(session_store::load(data()));
    EXPECT_FALSE(client->token());
    EXPECT_TRUE(wg.running);
    EXPECT_TRUE(fs::exists(data() / "agent.yaml"));
    EXPECT_EQ(world.peers->list_clients().size(), 2u);
    EXPECT_TRUE(event_kinds("unregistered").empty());
}

// With true, the machine is unlinked and its credentials deleted before the uninstall itself is
// tried. That last part fails here, and its error comes back beside the lines of the steps already
// done, which are not undone.
TEST_F(Steps, UninstallOutsideTheMacAppStillSignsOutAndSaysWhyItFailed) {
    serve_here();
    steps::Uninstalled u = steps::uninstall(true, wg, agent(), *client, config);
    EXPECT_EQ(u.error, std::string("ovrin-launch"));
    EXPECT_NE(std::find(u.lines.begin(), u.lines.end(), t("main.log_unlinked")), u.lines.end());
    EXPECT_FALSE(client->token());
    EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
}

// The result has two shapes. With a record, the user has to decide something first and nothing was
// started; without one, the lines tell what was done and the agent serves. The stages build on
// each other: the account is new, registered here, ready, taken by another machine, and finally
// moved back.
TEST_F(Steps, ProvisioningByTheBackendsAnswer) {
    // Nobody serves the account yet: a question, nothing started.
    steps::Provisioned p = steps::provision(*client, agent(), 51820, steps::Mode::provision, agent().device_info(), false);
    ASSERT_TRUE(p.record);
    EXPECT_EQ((*p.record)["state"], "new");
    EXPECT_FALSE(agent().running());

    // Registering answers as the backend has it, then the agent serves.
    p = steps::provision(*client, agent(), 51820, steps::Mode::register_here, agent().device_info("PUBKEY"), false);
    ASSERT_FALSE(p.record);
    // At least three, since starting the agent may add lines of its own. Only the first three are
    // fixed.
    ASSERT_GE(p.lines.size(), 3u);
    EXPECT_EQ(p.lines[0], t("main.log_registered"));
    EXPECT_EQ(p.lines[1], t("main.log_server_of", {{"vpn", "Ovrin Demo"}, {"email", EMAIL}}));
    EXPECT_EQ(p.lines[2], t("agent.ports_saved"));
    EXPECT_TRUE(agent().running());
    EXPECT_EQ(backend().control("GET", "/control/account?email=" + EMAIL)["device"]["server_public_key"], "PUBKEY");

    // Ready: no question, the agent starts again.
    p = steps::provision(*client, agent(), 51820, steps::Mode::provision, agent().device_info(), false);
    ASSERT_FALSE(p.record);
    EXPECT_EQ(p.lines[0], t("main.log_server_of", {{"vpn", "Ovrin Demo"}, {"email", EMAIL}}));

    // Another machine took over: a question again; moving it back says so.
    backend().link("other-machine");
    p = steps::provision(*client, agent(), 51820, steps::Mode::provision, agent().device_info(), false);
    ASSERT_TRUE(p.record);
    EXPECT_EQ((*p.record)["state"], "other_device");
    // Without the replace flag, registering must not take the account from the other machine. The
    // exception goes through failure_text, so this also checks the text the user would read.
    try {
        steps::provision(*client, agent(), 51820, steps::Mode::register_here, agent().device_info(), false);
        FAIL() << "registered without replace";
    } catch (...) {
        EXPECT_EQ(steps::failure_text(std::current_exception()), t("auth.other_device"));
    }
    // The same request with replace set succeeds, and its first line says moved where a first
    // registration says registered.
    p = steps::provision(*client, agent(), 51820, steps::Mode::register_here, agent().device_info(), true);
    ASSERT_FALSE(p.record);
    EXPECT_EQ(p.lines[0], t("main.log_moved"));
}

// The program's own errors already carry a text for the user and are shown unchanged; a conflict
// shows its message, not its key. Any other exception is wrapped in the "unexpected" text.
TEST(ProvisioningFailures, TextsOfEachKindOfError) {
    // The error is taken by value with its own type, so the exception pointer holds exactly that
    // type. A parameter of a base type would cut it down and every case would look alike.
    auto text_of = [](auto error) { return steps::failure_text(std::make_exception_ptr(error)); };
    EXPECT_EQ(text_of(auth::AuthError("Sesión caducada")), "Sesión caducada");
    EXPECT_EQ(text_of(auth::DeviceConflict("En uso", "auth.in_use", "in_use", ojson::object())), "En uso");
    EXPECT_EQ(text_of(integration::AgentError("sin puertos")), "sin puertos");
    EXPECT_EQ(text_of(std::runtime_error("bad_alloc")), t("login.unexpected", {{"error", "bad_alloc"}}));
}

// The state picks the question: "new" asks to register, "other_device" asks to move. Gaps in the
// record get defaults: a missing or null name becomes "Ovrin", the label falls back to device_name
// and then to "?", and a missing last connection reads as never. The client count may be a number
// or text, so "7" gives 7, and nothing gives 0.
TEST(Decision, QuestionsForANewAccountAndForAServerElsewhere) {
    struct Case {
        const char* what;
        ojson record;
        bool move;
        std::string text, info, log;
    } cases[] = {
        {"new account", {{"state", "new"}, {"vpn_name", "Casa"}}, false,
         t("main.register_text", {{"vpn", "Casa"}}), "", t("main.log_not_started")},
        {"new account without a name", {{"state", "new"}, {"vpn_name", nullptr}}, false,
         t("main.register_text", {{"vpn", "Ovrin"}}), "", t("main.log_not_started")},
        {"other machine described",
         {{"state", "other_device"},
          {"vpn_name", "Casa"},
          {"clients_count", 3},
          {"device", {{"label", "Salón"}, {"device_name", "pc-salon"}, {"last_connection", "2026-12-20T10:00:00Z"}}}},
         true,
         t("main.move_text", {{"vpn", "Casa"}, {"label", "Salón"}, {"last", "2026-12-20T10:00:00Z"}}),
         t("main.move_info", {{"clients", 3}}),
         t("main.log_installed_elsewhere", {{"label", "Salón"}, {"last", "2026-12-20T10:00:00Z"}})},
        {"other machine by its name only, count as text",
         {{"state", "other_device"}, {"clients_count", "7"}, {"device", {{"device_name", "pc-salon"}}}},
         true,
         t("main.move_text", {{"vpn", "Ovrin"}, {"label", "pc-salon"}, {"last", t("common.never")}}),
         t("main.move_info", {{"clients", 7}}),
         t("main.log_installed_elsewhere", {{"label", "pc-salon"}, {"last", t("common.never")}})},
        {"other machine undescribed",
         {{"state", "other_device"}},
         true,
         t("main.move_text", {{"vpn", "Ovrin"}, {"label", "?"}, {"last", t("common.never")}}),
         t("main.move_info", {{"clients", 0}}),
         t("main.log_installed_elsewhere", {{"label", "?"}, {"last", t("common.never")}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        steps::Decision d = steps::decision(c.record);
        EXPECT_EQ(d.move, c.move);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.info, c.info);
        EXPECT_EQ(d.log, c.log);
        EXPECT_EQ(d.title, t(c.move ? "main.move_title" : "main.register_title"));
        EXPECT_EQ(d.cancelled, t(c.move ? "main.log_move_cancelled" : "main.log_register_cancelled"));
    }
}

// A server that runs is stopped, and one already stopped is not asked again. If the stop fails,
// its error comes first and the line about the replacement still follows. Credentials and clients
// stay in each case.
TEST_F(Steps, ReplacedStopsTheServerAndDeletesNothing) {
    serve_here();
    wg.create_server_config();
    struct Case {
        const char* what;
        bool running;
        std::string other;
        std::optional<std::string> stop_error;
        Lines expected;
    } cases[] = {
        {"named machine", true, "dev-42", {}, {t("main.log_replaced", {{"device", "dev-42"}})}},
        {"unlinked elsewhere", true, "", {}, {t("main.log_unlinked_elsewhere")}},
        {"already stopped", false, "dev-42", {}, {t("main.log_replaced", {{"device", "dev-42"}})}},
        {"stop fails",
         true,
         "dev-42",
         "unit stuck",
         {t("main.log_error", {{"text", "unit stuck"}}), t("main.log_replaced", {{"device", "dev-42"}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wg.running = c.running;
        wg.set_stop_error(c.stop_error);
        // The counter runs on through all rows, so each row looks at the difference. A stop that
        // fails counts too, as it was attempted.
        int stops = wg.count("stop");
        EXPECT_EQ(steps::replaced(wg, c.other), c.expected);
        EXPECT_EQ(wg.count("stop") - stops, c.running ? 1 : 0);
        // Only the row whose stop fails may leave the server running.
        EXPECT_EQ(wg.running.load(), c.stop_error.has_value());
    }
    EXPECT_TRUE(fs::exists(data() / "agent.yaml"));
    EXPECT_EQ(world.peers->list_clients().size(), 2u);
}

TEST(StartAtBoot, SwitchFollowsTheSystemAndReportsFailures) {
    {
        // In its own block, so that this platform is given up before Linux is set. A system
        // without support gives a switch that is off and cannot be used.
        base::ScopedPlatform bsd("FreeBSD");
        steps::BootSwitch s = steps::boot_switch();
        EXPECT_FALSE(s.checked);
        EXPECT_FALSE(s.enabled);
    }
    base::ScopedPlatform linux("Linux");
    TempDir root;
    shell::ScopedHostPaths host(root.path(), fs::path("/opt/ovrin/ovrin-server"));
    fs::create_directories(root / "etc/systemd/system");
    fs::create_directories(root / "run/systemd/system");  // systemd is the init here
    base::ScriptedRunner run;
    run.on({"systemctl"}, base::RunResult{0, "", "", false});
    // systemd is there but no unit file yet, so the switch is off. From here on the switch is read
    // back from the system after each change.
    EXPECT_EQ(steps::boot_switch().checked, false);
    EXPECT_EQ(steps::set_start_at_boot(true), t("main.autostart_on"));
    EXPECT_TRUE(steps::boot_switch().checked);
    EXPECT_EQ(steps::set_start_at_boot(false), t("main.autostart_off"));
    EXPECT_FALSE(steps::boot_switch().checked);

    // The narrower rule has to win over the general one for systemctl above. The newline at the
    // end of the error output must not reach the user's text.
    run.on({"systemctl", "enable"}, base::RunResult{1, "", "Failed to enable unit: Access denied\n", false});
    EXPECT_EQ(steps::set_start_at_boot(true), t("main.autostart_error", {{"error", "Failed to enable unit: Access denied"}}));
}

// A refresh rewrites a saved session but never creates one: with nothing saved there is still
// nothing afterwards. With remember off, an existing file is left as it was, holding "stale".
TEST_F(Steps, SessionRefreshRewritesOnlyASessionTheUserKept) {
    struct Case {
        const char* what;
        bool remember;
        bool saved;
        std::string refresh_after;  // "" when no session is saved afterwards
    } cases[] = {
        {"remembered and saved", true, true, "current"},
        {"not saved: the user chose not to be remembered", true, false, ""},
        {"remember off in config.ini", false, true, "stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        shell::Config cfg = make_config(d, c.remember ? "" : "[session]\nremember = false\n");
        auth::AuthClient signed_in(cfg);
        signed_in.login(EMAIL, PASSWORD);
        if (c.saved) session_store::save(cfg.data_dir(), EMAIL, "stale");
        EXPECT_EQ(steps::refresh_session(signed_in, cfg), std::nullopt);
        auto s = session_store::load(cfg.data_dir());
        // "current" stands for the token the client holds after the refresh, which cannot be
        // written in the table beforehand.
        std::string expected = c.refresh_after == "current" ? *signed_in.refresh_token() : c.refresh_after;
        EXPECT_EQ(s ? (*s)["refresh"].get<std::string>() : "", expected);
    }

    // Comes last because it revokes by account, and the rows above sign in to the same one. A
    // refresh that works gives no line; one that fails gives this line instead of throwing.
    backend().control("POST", "/control/revoke-refresh", {{"email", EMAIL}});
    EXPECT_EQ(steps::refresh_session(*client, config), t("main.log_session_refresh_failed"));
}

// The setting is in minutes and the result in milliseconds: 12 gives 720000. Anything under five
// is raised to five, so 2 and 0 both give 300000, which keeps a zero from making the timer fire
// without pause. Without the setting it is 30 minutes.
TEST(SessionTimer, PeriodIsTheSettingWithFiveMinutesAtLeast) {
    struct Case {
        const char* setting;
        int minutes;
    } cases[] = {{"", 30}, {"refresh_minutes = 12\n", 12}, {"refresh_minutes = 2\n", 5}, {"refresh_minutes = 0\n", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir d;
        EXPECT_EQ(steps::session_period_ms(make_config(d, std::string("[session]\n") + c.setting)), c.minutes * 60000);
    }
}

}  // namespace
}  // namespace ovrin::ui
