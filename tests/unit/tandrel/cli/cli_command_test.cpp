/*
 * Runs the ovrin command line through run() and checks exit codes, printed text and the external
 * commands it starts. Machine writes a config.yaml into a temp folder, ties the Context to string
 * streams and a fixed clock, and passes arguments through its ovrin() helper. StubTools takes the
 * place of systemctl and journalctl, and StatusSources supplies the network facts that status
 * prints. Unlinking adds a linked account and a FakeAccount that logs its calls, so a test can
 * tell how far an unlink got before a refusal or an error.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"
#include "tandrel/cli/cli.h"
#include "tandrel/cli/status.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/cli/setup_cli.h"

namespace ovrin::tandrel::cli {
namespace {

using testing::StubTools;
using testing::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

// The clock is frozen so that the age of a status file is exact: a file stamped NOW - 20 is 20
// seconds old however slowly the test runs.
constexpr double NOW = 1'800'000'000;

// A linked headless machine: config.yaml pointing into a temp folder, the tool
// stand-ins on PATH, systemd running under a pretend root.
struct Machine {
    Machine() {
        config = tmp.write("config.yaml", "data_dir: " + (tmp / "data").string() + "\n" +
                                              "upnp_conf: " + (tmp / "data" / "UPNP_conf.yaml").string() + "\n" +
                                              "wireguard:\n  backend: native\n  interface: wgt0\n  server_conf: " +
                                              (tmp / "wg" / "wgt0.conf").string() + "\n" +
                                              "system:\n  root: " + tools.root().string() + "\n");
        // The Context keeps pointers to this object's own streams, so a Machine must not be copied
        // or moved once built.
        ctx.out = &out;
        ctx.err = &err;
        ctx.in = &in;
        ctx.now = [] { return NOW; };
        ctx.host = "vps1";
        ctx.arch = "x86_64";
    }
    // Writes the agent.yaml that makes the machine count as linked. Tests of an unlinked machine
    // simply don't call it.
    void link() const {
        credentials::write_agent_yaml(tmp / "data" / "agent.yaml",
                                    {{"device_token", "dt"}, {"email", "ana@example.com"}, {"vpn_name", "Casa"}});
    }
    // Output is cleared before each run, so assertions see the last command alone. A test that
    // needs earlier text must copy it first. The input stream is not reset.
    int ovrin(Argv args, StatusSources sources = quiet_sources()) {
        out.str("");
        err.str("");
        // Goes in front of the subcommand, so the subcommand is never the first argument that
        // run() sees.
        args.insert(args.begin(), {"--config", config.string()});
        return run(args, ctx, sources);
    }
    static StatusSources quiet_sources() {
        StatusSources s;
        s.interface_up = [](const std::string& iface) { return iface == "wgt0"; };
        s.clients = [](const Settings&) { return ojson::array(); };
        s.link = [](const Settings&) { return ojson{{"interface", "eth0"}}; };
        // Throws because it has no address to give. A status test that expects a public IP takes
        // it from estado.json or replaces this source.
        s.public_ip = [](const Settings&, double) -> std::optional<std::string> {
            throw std::logic_error("no lookups in this test");
        };
        s.local_ip = [](const Settings&) { return std::optional<std::string>("192.168.1.20"); };
        return s;
    }

    StubTools tools;
    TempDir tmp;
    fs::path config;
    std::ostringstream out, err;
    std::istringstream in;
    Context ctx;
};

TEST(CliCommand, TopLevel) {
    Machine m;
    EXPECT_EQ(m.ovrin({"--version"}), OK);
    EXPECT_EQ(m.out.str(), "3.0.3\n");

    EXPECT_EQ(m.ovrin({}), OK);
    // Copied because the next ovrin() call empties the stream.
    std::string help = m.out.str();
    EXPECT_NE(help.find("This machine's Ovrin server, from the command line."), std::string::npos);
    for (const char* line : {"  setup       Link this machine to your Ovrin account.",
                             "  enable      Start the server at boot (and start it now).",
                             "  logs        The agent log.", "--config CONFIG"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
    // The package removal command is left out of the help although run() accepts it, as the
    // removal test at the end shows.
    EXPECT_EQ(help.find("desinstalar"), std::string::npos);

    EXPECT_EQ(m.ovrin({"logs", "--help"}), OK);
    EXPECT_NE(m.out.str().find("-n LINES, --lines LINES"), std::string::npos);
    EXPECT_NE(m.out.str().find("How many lines. (default: 50)"), std::string::npos);

    // Usage errors exit with 2 and are written to the error stream.
    EXPECT_EQ(m.ovrin({"frobnicate"}), 2);
    EXPECT_NE(m.err.str().find("invalid choice: 'frobnicate'"), std::string::npos);
}

// With --config and its value in front, setup comes third, so the general parser handles it and
// rejects -e. No external tool may have been run by then.
TEST(CliCommand, SetupOptionsNeverMeetThisParser) {
    Machine m;
    // setup is not the first argument here, so its -e is an unknown option
    EXPECT_EQ(m.ovrin({"setup", "-e", "ana@example.com"}), 2);
    EXPECT_NE(m.err.str().find("unrecognized arguments: -e ana@example.com"), std::string::npos);
    EXPECT_TRUE(m.tools.calls().empty());
}

TEST(CliCommand, ServiceActionsRunSystemctlOverTheUnits) {
    // Note the asymmetry in the expected commands: enable carries --now and so starts the units
    // too, while disable lacks it and leaves them running.
    struct Case {
        const char* action;
        Argv systemctl;
        const char* done;
    } cases[] = {
        {"start", {"systemctl", "start", "ovrin-upnp", "ovrin-notify"}, "Server started.\n"},
        {"stop", {"systemctl", "stop", "ovrin-upnp", "ovrin-notify"}, "Server stopped.\n"},
        {"restart", {"systemctl", "restart", "ovrin-upnp", "ovrin-notify"}, "Server restarted.\n"},
        {"enable", {"systemctl", "enable", "--now", "ovrin-upnp", "ovrin-notify"},
         "The server will start at boot, and it is running now.\n"},
        {"disable", {"systemctl", "disable", "ovrin-upnp", "ovrin-notify"},
         "The server will no longer start at boot.\n"},
    };
    for (const auto& c : cases) {
        // A new Machine for each action keeps the recorded calls to that single action.
        Machine m;
        EXPECT_EQ(m.ovrin({c.action}), OK) << c.action << m.err.str();
        EXPECT_EQ(m.out.str(), c.done);
        EXPECT_EQ(m.tools.calls("systemctl"), std::vector<Argv>{c.systemctl});
    }
    Machine m;
    m.ovrin({"enable"});
    EXPECT_TRUE(m.tools.active("ovrin-notify.service"));
    m.ovrin({"disable"});
    EXPECT_TRUE(m.tools.active("ovrin-notify.service")) << "disable leaves the units running";
    EXPECT_FALSE(m.tools.enabled("ovrin-notify.service"));
}

// This machine's own systemctl on PATH while systemd is not the init (a
// container, WSL): the command says so itself and never hands the action to a
// systemctl that cannot operate.
TEST(CliCommand, RealSystemctlWithoutSystemdIsNotInCharge) {
    // Looked up before the Machine exists, because its tools go on PATH and would be found instead
    // of the real systemctl.
    std::string real = base::which("systemctl");
    if (real.empty()) GTEST_SKIP() << "no systemctl on this machine";
    Machine m;
    m.tools.set_systemd(false);
    std::string dir = fs::path(real).parent_path().string();
    // Points PATH at the real tool's folder until the test ends. Being declared after the Machine,
    // it is undone before the Machine is destroyed.
    testing::ScopedEnv path("PATH", dir.c_str());
    for (const char* action : {"start", "enable", "restart"}) {
        EXPECT_EQ(m.ovrin({action}), SIN_SYSTEMD) << action;
        EXPECT_EQ(m.err.str(), "systemd is not in charge here (container, WSL or another init).\n"
                               "Start the agent by hand:  notify &  and  upnp &\n");
    }
}

TEST(CliCommand, ServiceActionChecksAndFailures) {
    {
        Machine m;
        m.tools.set_systemd(false);
        EXPECT_EQ(m.ovrin({"start"}), SIN_SYSTEMD);
        EXPECT_EQ(m.err.str(), "systemd is not in charge here (container, WSL or another init).\n"
                               "Start the agent by hand:  notify &  and  upnp &\n");
        // The systemd check comes before any command is started, so nothing is recorded.
        EXPECT_TRUE(m.tools.calls().empty());
    }
    {
        Machine m;
        m.ctx.is_root = false;
        EXPECT_EQ(m.ovrin({"enable"}), SIN_VINCULAR);
        EXPECT_EQ(m.err.str(), "Root is required to enable. Try: sudo ovrin enable\n");
        EXPECT_TRUE(m.tools.calls().empty());
    }
    {
        Machine m;
        // The tool's own error text ends in a newline, and the message built from it must still
        // end in just one.
        m.tools.fail("systemctl", "start", "Job for ovrin-upnp.service failed.\n");
        EXPECT_EQ(m.ovrin({"start"}), SIN_VINCULAR);
        EXPECT_EQ(m.err.str(), "Could not start the server: Job for ovrin-upnp.service failed.\n");
        // The success line must not be printed once systemctl has failed.
        EXPECT_EQ(m.out.str(), "");
    }
}

TEST(CliCommand, LogsThroughJournalctl) {
    // The follow flag goes last in the journalctl call wherever the user puts it, and both units
    // are named in one call so that their logs come out merged.
    struct Case {
        Argv args;
        Argv journalctl;
    } cases[] = {
        {{"logs"}, {"journalctl", "-n", "50", "-u", "ovrin-upnp", "-u", "ovrin-notify"}},
        {{"logs", "-f", "-n", "5"}, {"journalctl", "-n", "5", "-u", "ovrin-upnp", "-u", "ovrin-notify", "-f"}},
        {{"logs", "--lines=7", "--follow"}, {"journalctl", "-n", "7", "-u", "ovrin-upnp", "-u", "ovrin-notify", "-f"}},
    };
    for (const auto& c : cases) {
        Machine m;
        EXPECT_EQ(m.ovrin(c.args), 0);
        EXPECT_EQ(m.tools.calls("journalctl"), std::vector<Argv>{c.journalctl});
    }
    Machine m;
    // The exit status 4 has to pass through unchanged, so scripts can see journalctl's own result.
    m.tools.fail("journalctl", "run", "boom", 4);
    EXPECT_EQ(m.ovrin({"logs"}), 4) << "journalctl's own status";
    // A line count that is not a number is a usage error and gives 2, although journalctl is still
    // set to fail with 4.
    EXPECT_EQ(m.ovrin({"logs", "-n", "many"}), 2);
    EXPECT_NE(m.err.str().find("invalid int value: 'many'"), std::string::npos);

    // An empty folder as PATH hides both the stub and any real journalctl, which brings out the
    // message for a missing tool.
    TempDir empty;
    testing::ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_EQ(m.ovrin({"logs"}), SIN_SYSTEMD);
    EXPECT_EQ(m.err.str(), "journalctl is not available on this machine.\n");
}

TEST(CliCommand, StatusOfALinkedMachine) {
    Machine m;
    EXPECT_EQ(m.ovrin({"status"}), SIN_VINCULAR);
    EXPECT_NE(m.out.str().find("not linked"), std::string::npos);

    m.link();
    for (const char* u : {"ovrin-upnp.service", "ovrin-notify.service"}) m.tools.set_unit(u, true, true);
    // Twenty seconds old, so still fresh. The public IP printed below comes from this file, as
    // --quick skips the lookup.
    m.tmp.write("data/estado.json", "{\"ts\": " + std::to_string(NOW - 20) +
                                        ", \"status_connected\": true, \"commands_connected\": true, "
                                        "\"public_ip\": \"203.0.113.7\", \"link\": {}, \"upnp\": {}, \"relay\": {}}");
    // A second file, 100 seconds old, carries the router's side. Its opened entry is what lets the
    // port be shown as open on the router.
    m.tmp.write("data/upnp_estado.json", "{\"router\": true, \"opened\": [\"VPN UDP/51820\"], \"closed\": [], "
                                         "\"errors\": [], \"ts\": " + std::to_string(NOW - 100) + "}");
    EXPECT_EQ(m.ovrin({"status", "--quick"}), OK) << m.out.str() << m.err.str();
    std::string s = m.out.str();
    // The expected strings include the padding after each label, so a change of column width fails
    // here as well.
    for (const char* line : {"  Services       upnp port open  \u00b7  notify active  \u00b7  start at boot: yes",
                             "  Server         running", "  Ovrin          connected (status and commands)",
                             "  Network        eth0", "  Port           UDP 51820  \u00b7  open on the router",
                             "  Public IP      203.0.113.7  \u00b7  local 192.168.1.20"})
        EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
    EXPECT_EQ(m.tools.calls("systemctl").size(), 4u);

    // the agent stopped two minutes ago: its file is stale
    m.tmp.write("data/estado.json", "{\"ts\": " + std::to_string(NOW - 120) + ", \"status_connected\": true}");
    // Inactive but still enabled at boot. Together with the stale file this must read as a stopped
    // agent and return PARADO, not as an unlinked machine.
    m.tools.set_unit("ovrin-notify.service", false, true);
    EXPECT_EQ(m.ovrin({"status", "--quick"}), PARADO);
    EXPECT_NE(m.out.str().find("  Ovrin          not connected (the agent is stopped)"), std::string::npos);
}

TEST(CliCommand, StatusFilesThatDoNotCount) {
    TempDir tmp;
    // The first stamp is 10 seconds before NOW and the second 1000 seconds before it, so the limit
    // FRESCO_AGENTE has to lie between them. The remaining texts are valid JSON without a ts, JSON
    // that is not an object, and JSON cut short.
    struct Case {
        const char* text;
        bool counts;
    } cases[] = {
        {"{\"ts\": 1799999990, \"a\": 1}", true},
        {"{\"ts\": 1799999000, \"a\": 1}", false},  // stale
        {"{\"a\": 1}", false},                      // no ts
        {"[1, 2]", false},
        {"{\"ts\": ", false},
    };
    for (const auto& c : cases) {
        fs::path p = tmp.write("s.json", c.text);
        // An empty result means that the file does not count. The reader reports stale, malformed
        // and missing files alike in this way, so callers need no error handling.
        EXPECT_EQ(!read_fresh(p, FRESCO_AGENTE, NOW).empty(), c.counts) << c.text;
    }
    EXPECT_TRUE(read_fresh(tmp / "missing.json", FRESCO_AGENTE, NOW).empty());
}

TEST(CliCommand, StatusLooksUpThePublicIpUnlessQuick) {
    Machine m;
    m.link();
    StatusSources s = Machine::quiet_sources();
    // Stays 0 if the lookup is never made, so the comparison with 4.0 proves both the call and the
    // timeout passed to it. No estado.json is written here, so the address can come only from this
    // source.
    double asked = 0;
    s.public_ip = [&](const Settings&, double timeout) {
        asked = timeout;
        return std::optional<std::string>("198.51.100.4");
    };
    m.ovrin({"status"}, s);
    EXPECT_EQ(asked, 4.0);
    EXPECT_NE(m.out.str().find("  Public IP      198.51.100.4"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::tandrel::cli

namespace ovrin::tandrel::cli {
namespace {

// The backend as unlink sees it: scripted answers, calls recorded.
struct FakeAccount {
    // An empty text means that the step succeeds; otherwise it is thrown as the error. If refuse
    // is set it wins over login_error, because it is tested first.
    std::string login_error, unregister_error;
    bool refuse = false;
    std::vector<std::string> calls;

    // Every link created points back to this one FakeAccount, so calls from several links would
    // end up in the same list. The account must outlive the factory and the links.
    AccountLinkFactory factory() {
        return [this](const Settings&) {
            struct Link : AccountLink {
                FakeAccount* f;
                explicit Link(FakeAccount* f) : f(f) {}
                void login(const std::string& email, const std::string& password) override {
                    // Logged before any throw, so failed attempts appear in the list too.
                    f->calls.push_back("login " + email + " " + password);
                    // A separate exception type, because unlink reacts differently to it: a
                    // refusal stops with nothing changed, while another error counts as an
                    // unreachable backend and the clean-up goes ahead.
                    if (f->refuse) throw Refused("Wrong email or password.");
                    if (!f->login_error.empty()) throw std::runtime_error(f->login_error);
                }
                void unregister(const std::string& device_id) override {
                    f->calls.push_back("unregister " + device_id);
                    if (!f->unregister_error.empty()) throw std::runtime_error(f->unregister_error);
                }
            };
            return std::make_unique<Link>(this);
        };
    }
};

struct Unlinking : Machine {
    Unlinking() {
        link();
        // This id is the one that unregister is expected to receive.
        tmp.write("data/device_id", "dev123");
        tmp.write("data/relay.key", "k");
        ctx.account = account.factory();
    }
    // True when both credential files are gone; one left behind is enough to make it false.
    bool cleaned() const { return !fs::exists(tmp / "data" / "agent.yaml") && !fs::exists(tmp / "data" / "relay.key"); }
    FakeAccount account;
};

TEST(CliUnlink, OnlineUnlinkInOrder) {
    Unlinking m;
    // Two answers on one stream: the first line confirms and the second is the password. The
    // carriage return must be dropped, since the login below is expected with plain "secret".
    m.in.str("y\nsecret\r\n");
    EXPECT_EQ(m.ovrin({"unlink", "--password-stdin"}), OK) << m.err.str();
    // The text is compared in full. The prompt ends without a newline and the typed answer is not
    // echoed, which is why "Server stopped" follows it on the same line.
    EXPECT_EQ(m.out.str(), "This machine will be unlinked from ana@example.com:\n"
                           "  - the VPN server stops and its clients can no longer connect\n"
                           "  - its router and relay ports are released\n"
                           "  - its credentials and its clients' keys are deleted\n"
                           "  - it no longer starts at boot\n"
                           "Unlink this machine? [y/N] Server stopped and removed from boot.\n"
                           "Machine unlinked from Ovrin.\n"
                           "Deleted the credentials and 0 client(s) from this machine.\n\n"
                           "To use it as a server again:  sudo ovrin setup -e you@example.com\n");
    // Login has to precede unregister, and the email comes from agent.yaml.
    EXPECT_EQ(m.account.calls, (Argv{"login ana@example.com secret", "unregister dev123"}));
    EXPECT_EQ(m.tools.calls("systemctl"),
              (std::vector<Argv>{{"systemctl", "disable", "--now", "ovrin-upnp", "ovrin-notify"}}));
    EXPECT_TRUE(m.cleaned());
}

TEST(CliUnlink, ConfirmationWords) {
    // Case and surrounding blanks are ignored, so " SI " is a yes, but the accented form is not
    // recognised. An empty line and the end of the input both count as no.
    struct Case {
        const char* answer;
        bool goes_on;
    } cases[] = {{"s\n", true},  {" SI \n", true}, {"yes\n", true}, {"Y\n", true},
                 {"sí\n", false}, {"\n", false},    {"no\n", false}, {"", false}};
    for (const auto& c : cases) {
        Unlinking m;
        m.in.str(c.answer);
        // The password comes as an option, so the input stream holds nothing but the confirmation.
        int code = m.ovrin({"unlink", "-p", "pw"});
        EXPECT_EQ(code, c.goes_on ? OK : SIN_VINCULAR) << c.answer;
        EXPECT_EQ(m.cleaned(), c.goes_on) << c.answer;
        if (!c.goes_on) {
            EXPECT_NE(m.out.str().find("Cancelled: nothing was changed.\n"), std::string::npos);
            // The question is asked before the backend is contacted, so declining leaves no login
            // behind.
            EXPECT_TRUE(m.account.calls.empty());
        }
    }
}

// The login comes before any local step. That order is what allows a wrong password to leave both
// the files and the services untouched.
TEST(CliUnlink, RefusalChangesNothing) {
    Unlinking m;
    m.account.refuse = true;
    EXPECT_EQ(m.ovrin({"unlink", "--yes", "-p", "bad"}), SIN_VINCULAR);
    EXPECT_EQ(m.err.str(), "ERROR: Wrong email or password. Nothing was changed.\n");
    EXPECT_FALSE(m.cleaned());
    EXPECT_TRUE(m.tools.calls().empty());
}

TEST(CliUnlink, UnreachableBackendStillCleansUp) {
    // A failed login skips unregister, so the first case records one call; in the second the login
    // works and unregister fails, which gives two.
    struct Case {
        const char* login_error;
        const char* unregister_error;
        Argv calls;
    } cases[] = {
        {"Could not resolve host", "", {"login ana@example.com pw"}},
        {"", "timed out", {"login ana@example.com pw", "unregister dev123"}},
    };
    for (const auto& c : cases) {
        Unlinking m;
        m.account.login_error = c.login_error;
        m.account.unregister_error = c.unregister_error;
        testing::ScopedEnv pw("OVRIN_PASSWORD", "pw");
        EXPECT_EQ(m.ovrin({"unlink", "-y"}), OK);
        // Takes whichever error the case sets, since exactly one of the two is non-empty.
        std::string why = *c.login_error ? c.login_error : c.unregister_error;
        EXPECT_NE(m.out.str().find("WARNING: could not reach Ovrin (" + why +
                                   "). This machine is cleaned up anyway;\n"
                                   "         you can move the server to another machine from there.\n"),
                  std::string::npos)
            << m.out.str();
        // The success line must be missing when the backend did not confirm, even though the
        // command returns OK.
        EXPECT_EQ(m.out.str().find("Machine unlinked from Ovrin."), std::string::npos);
        EXPECT_EQ(m.account.calls, c.calls);
        EXPECT_TRUE(m.cleaned());
        EXPECT_FALSE(m.tools.enabled("ovrin-notify.service"));
    }
}

// Package removal asks nothing: it unlinks at the backend only with a password
// in OVRIN_PASSWORD, and cleans up whatever the backend says.
TEST(CliUnlink, PackageRemovalUnlinksWithThePasswordFromTheEnvironment) {
    struct Case {
        const char* password;
        bool refuse;
        const char* login_error;
        Argv calls;
        const char* line;
    } cases[] = {
        {"", false, "", {}, "This machine stays listed at Ovrin: move the server to another machine from there.\n"},
        {"pw", false, "", {"login ana@example.com pw", "unregister dev123"}, "Machine unlinked from Ovrin.\n"},
        {"bad", true, "", {"login ana@example.com bad"},
         "WARNING: could not unlink this machine at Ovrin (Wrong email or password.);\n"
         "         you can move the server to another machine from there.\n"},
        {"pw", false, "Could not resolve host", {"login ana@example.com pw"},
         "WARNING: could not unlink this machine at Ovrin (Could not resolve host);\n"},
    };
    for (const auto& c : cases) {
        Unlinking m;
        m.account.refuse = c.refuse;
        m.account.login_error = c.login_error;
        // Set in every case, also to an empty text, so the outer environment has no influence. An
        // empty password counts as none, and no login is tried.
        testing::ScopedEnv pw("OVRIN_PASSWORD", c.password);
        // The exit code is OK even when the login is refused. Unlike unlink, package removal does
        // not stop there and still deletes the credentials.
        EXPECT_EQ(m.ovrin({"desinstalar"}), OK);
        EXPECT_EQ(m.account.calls, c.calls) << c.password;
        EXPECT_NE(m.out.str().find(c.line), std::string::npos) << m.out.str();
        EXPECT_NE(m.out.str().find("Ovrin Server uninstalled: nothing is left on this machine.\n"), std::string::npos);
        EXPECT_TRUE(m.cleaned()) << c.password;
    }
}

TEST(CliUnlink, NeedsRootAndALinkedMachine) {
    {
        Unlinking m;
        m.ctx.is_root = false;
        // The -y option skips the question but not the check for root.
        EXPECT_EQ(m.ovrin({"unlink", "-y"}), SIN_VINCULAR);
        EXPECT_EQ(m.err.str(), "Root is required to unlink. Try: sudo ovrin unlink\n");
    }
    // A plain Machine has no agent.yaml. The command then returns SIN_VINCULAR, and its
    // explanation goes to the normal output, not to the error stream.
    Machine m;
    EXPECT_EQ(m.ovrin({"unlink", "-y"}), SIN_VINCULAR);
    EXPECT_EQ(m.out.str(), "This machine is not linked to any account: nothing to unlink.\n");
}

}  // namespace
}  // namespace ovrin::tandrel::cli
