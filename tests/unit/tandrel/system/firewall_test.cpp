#include "tandrel/system/firewall.h"

#include "base/platform.h"
#include "base/process.h"
#include "lib/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>

namespace ovrin::tandrel::firewall {
namespace {

using base::RunResult;
using base::ScriptedRunner;
using Calls = std::vector<std::vector<std::string>>;

RunResult ok(std::string out = "") { return {0, std::move(out), "", false}; }
RunResult fails(int code, std::string err = "", std::string out = "") { return {code, std::move(out), std::move(err), false}; }

// A PATH holding only the named tools (empty scripts: the runner is scripted).
class ToolsOnPath {
public:
    explicit ToolsOnPath(std::initializer_list<const char*> tools) {
        for (const char* t : tools) ::chmod(dir_.write(t, "#!/bin/sh\nexit 99\n").c_str(), 0755);
    }
    std::string path() const { return dir_.path().string(); }

private:
    testing::TempDir dir_;
};

const char* UFW_ACTIVE =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n";

TEST(Firewall, BackendByPlatformAndTools) {
    struct Case {
        const char* system;
        std::initializer_list<const char*> tools;
        std::optional<std::string> kind;
    } cases[] = {
        {"Linux", {"ufw", "firewall-cmd"}, "ufw"},
        {"Linux", {"firewall-cmd"}, "firewalld"},
        {"Linux", {}, std::nullopt},
        {"Windows", {}, "windows"},
        {"Darwin", {"ufw"}, std::nullopt},
    };
    for (const auto& c : cases) {
        ToolsOnPath tools(c.tools);
        testing::ScopedEnv path("PATH", tools.path().c_str());
        base::ScopedPlatform p(c.system);
        EXPECT_EQ(backend(), c.kind) << c.system;
    }
}

class Ufw : public ::testing::Test {
protected:
    ToolsOnPath tools{"ufw"};
    testing::ScopedEnv path{"PATH", tools.path().c_str()};
    base::ScopedPlatform linux_{"Linux"};
    ScriptedRunner runner;
};

TEST_F(Ufw, States) {
    struct Case {
        RunResult status;
        const char* state;
        const char* code;
    } cases[] = {
        {ok("Status: inactive\n"), NO_FIREWALL, "inactive"},
        {fails(1, "ERROR: You need to be root to run this script"), NO_FIREWALL, "inactive"},
        {ok(std::string(UFW_ACTIVE) + "51820/udp                  ALLOW       Anywhere  # Ovrin WireGuard\n"), OPEN,
         "already"},
        {ok(std::string(UFW_ACTIVE) + "51820/udp                  deny        Anywhere\n"), CLOSED, "opened"},
    };
    for (const auto& c : cases) {
        runner.on({"ufw", "status"}, c.status);
        runner.on({"ufw", "allow"}, ok("Rule added\nRule added (v6)\n"));
        runner.clear_calls();
        EXPECT_EQ(check(51820), c.state);
        auto r = allow(51820);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.changed, std::string(c.code) == "opened");
    }
}

TEST_F(Ufw, AddsTheNamedRule) {
    runner.on({"ufw", "status"}, ok(UFW_ACTIVE));
    runner.on({"ufw", "allow"}, ok("Rule added\n"));
    auto r = allow(51820);
    EXPECT_EQ(r.params, (ojson{{"port", 51820}, {"proto", "udp"}, {"backend", "ufw"}}));
    EXPECT_EQ(runner.calls(), (Calls{{"ufw", "status"}, {"ufw", "status"}, {"ufw", "allow", "51820/udp", "comment", "Ovrin WireGuard"}}));
    EXPECT_EQ(describe(r), "Port 51820/udp opened in the firewall (ufw).");
}

TEST_F(Ufw, FailureDetailIsErrorOutputElseOutputCut) {
    runner.on({"ufw", "status"}, ok(UFW_ACTIVE));
    runner.on({"ufw", "allow"}, fails(1, "", "  " + std::string(300, 'x') + "\n"));
    auto r = allow(51820);
    EXPECT_EQ(r.code, "failed");
    EXPECT_EQ(r.params["error"], std::string(200, 'x'));
    runner.on({"ufw", "allow"}, fails(1, "ERROR: Bad port\n", "ignored"));
    r = allow(51820);
    EXPECT_EQ(describe(r), "Could not open port 51820/udp in the firewall: ERROR: Bad port");
}

TEST_F(Ufw, ToolThatCannotStartCountsAsFailure) {
    ScriptedRunner nothing;  // answers every command as "not found"
    EXPECT_EQ(check(51820), NO_FIREWALL);
}

class Firewalld : public ::testing::Test {
protected:
    ToolsOnPath tools{"firewall-cmd"};
    testing::ScopedEnv path{"PATH", tools.path().c_str()};
    base::ScopedPlatform linux_{"Linux"};
    ScriptedRunner runner;
};

TEST_F(Firewalld, CheckAndOpen) {
    runner.on({"firewall-cmd", "--state"}, fails(252, "", "not running"));
    EXPECT_EQ(allow(51820).code, "inactive");

    runner.on({"firewall-cmd", "--state"}, ok("running\n"));
    runner.on({"firewall-cmd", "--query-port=51820/udp"}, fails(1, "", "no"));
    runner.on({"firewall-cmd", "--permanent"}, ok("success"));
    runner.on({"firewall-cmd", "--reload"}, ok("success"));
    runner.clear_calls();
    auto r = allow(51820);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.params["backend"], "firewalld");
    EXPECT_EQ(runner.calls(), (Calls{{"firewall-cmd", "--state"},
                                     {"firewall-cmd", "--query-port=51820/udp"},
                                     {"firewall-cmd", "--permanent", "--add-port=51820/udp"},
                                     {"firewall-cmd", "--reload"}}));

    runner.on({"firewall-cmd", "--query-port=51820/udp"}, ok("yes"));
    EXPECT_EQ(allow(51820).code, "already");
}

TEST_F(Firewalld, ReloadFailureAfterAddIsReportedInSpanish) {
    runner.on({"firewall-cmd", "--state"}, ok("running\n"));
    runner.on({"firewall-cmd", "--query-port=51820/udp"}, fails(1));
    runner.on({"firewall-cmd", "--permanent"}, ok("success"));
    runner.on({"firewall-cmd", "--reload"}, fails(252, "  Error: " + std::string(200, 'e') + "\n"));
    auto r = allow(51820);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.code, "failed");
    EXPECT_EQ(r.params["error"], "regla añadida pero recargar falló: Error: " + std::string(143, 'e'));

    runner.on({"firewall-cmd", "--permanent"}, fails(1, "Error: INVALID_PORT"));
    runner.clear_calls();
    EXPECT_EQ(allow(51820).params["error"], "Error: INVALID_PORT");
    EXPECT_EQ(runner.calls().size(), 3u) << "no reload after a failed add";
}

TEST(WindowsFirewall, NamedRuleCommandLines) {
    base::ScopedPlatform windows("Windows");
    ScriptedRunner runner;
    runner.on({"netsh", "advfirewall", "firewall", "show"}, fails(1, "", "No rules match the specified criteria."));
    runner.on({"netsh", "advfirewall", "firewall", "add"}, ok("Ok.\n"));
    auto r = allow(51820);
    EXPECT_EQ(r.code, "opened");
    EXPECT_EQ(runner.calls(),
              (Calls{{"netsh", "advfirewall", "firewall", "show", "rule", "name=Ovrin WireGuard (UDP 51820)"},
                     {"netsh", "advfirewall", "firewall", "add", "rule", "name=Ovrin WireGuard (UDP 51820)", "dir=in",
                      "action=allow", "protocol=UDP", "localport=51820"}}));
    runner.on({"netsh", "advfirewall", "firewall", "show"}, ok("Rule Name: Ovrin WireGuard (UDP 51820)\n"));
    EXPECT_EQ(allow(51820).code, "already");
}

// A ufw stand-in that keeps its rules in a file, run through the real process runner.
TEST(UfwStandIn, SecondAllowFindsTheRuleAndAddsNoDuplicate) {
    testing::TempDir dir;
    const std::string rules = (dir / "rules").string();
    auto script = dir.write("bin/ufw",
                            "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "status) echo 'Status: active'; echo; echo 'To   Action   From'; cat '" + rules + "' 2>/dev/null || true;;\n"
                            "allow) echo \"$2   ALLOW   Anywhere   # $4\" >> '" + rules + "'; echo 'Rule added';;\n"
                            "*) exit 1;;\n"
                            "esac\n");
    ::chmod(script.c_str(), 0755);
    const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
    testing::ScopedEnv env("PATH", path.c_str());
    base::ScopedPlatform linux_("Linux");
    EXPECT_EQ(check(51820), CLOSED);
    auto first = allow(51820);
    EXPECT_EQ(first.code, "opened");
    EXPECT_TRUE(first.changed);
    auto second = allow(51820);
    EXPECT_EQ(second.code, "already");
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(testing::read_file(rules), "51820/udp   ALLOW   Anywhere   # Ovrin WireGuard\n");
}

TEST(Mac, NothingToManageAndNothingRun) {
    base::ScopedPlatform mac("Darwin");
    ScriptedRunner runner;
    auto r = allow(51820, "udp");
    EXPECT_EQ(r.code, "none");
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(check(51820), NO_FIREWALL);
}

TEST(Describe, Texts) {
    struct Case {
        Result r;
        const char* text;
    } cases[] = {
        {{false, "none", {{"port", 1}, {"proto", "udp"}}}, "No firewall to manage on this machine."},
        {{false, "already", {{"port", 51820}, {"proto", "udp"}}}, "Port 51820/udp was already open in the firewall."},
        {{false, "inactive", {{"port", 1}, {"proto", "udp"}}}, "The firewall is not active: nothing to open."},
        {{false, "weird", {{"port", 1}, {"proto", "udp"}}}, "Firewall: weird"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.r), c.text);
}

// The real ufw, inside the namespace of tests/integration/firewall_ufw.sh (which
// puts it on PATH and sets OVRIN_UFW_WORLD); skipped anywhere else.
TEST(UfwWorld, InactiveThenOpenedOnceThenAlready) {
    if (!std::getenv("OVRIN_UFW_WORLD")) GTEST_SKIP() << "runs inside the firewall test's namespace";
    ASSERT_EQ(backend(), "ufw");
    EXPECT_EQ(check(51820), NO_FIREWALL);
    auto r = allow(51820);
    EXPECT_EQ(r.code, "inactive");
    EXPECT_FALSE(r.changed);

    auto enable = base::run({"ufw", "--force", "enable"});
    ASSERT_TRUE(enable.ok()) << enable.err;
    EXPECT_EQ(check(51820), CLOSED);
    r = allow(51820);
    EXPECT_EQ(r.code, "opened") << r.params.dump();
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.params, (ojson{{"port", 51820}, {"proto", "udp"}, {"backend", "ufw"}}));
    EXPECT_EQ(check(51820), OPEN);
    r = allow(51820);
    EXPECT_EQ(r.code, "already");
    EXPECT_FALSE(r.changed);
    // Another port or protocol is not taken for this one.
    EXPECT_EQ(check(51821), CLOSED);
    EXPECT_EQ(check(51820, "tcp"), CLOSED);
}

// The real firewalld, inside the namespace of tests/integration/firewall_firewalld.sh,
// first with its D-Bus but no daemon (OVRIN_FIREWALLD_WORLD=stopped), then running.
bool firewalld_world(const char* phase) {
    const char* v = std::getenv("OVRIN_FIREWALLD_WORLD");
    return v && std::string(v) == phase;
}

TEST(FirewalldWorld, NotRunningIsInactive) {
    if (!firewalld_world("stopped")) GTEST_SKIP() << "runs inside the firewalld test's namespace";
    ASSERT_EQ(backend(), "firewalld");
    EXPECT_EQ(check(51820), NO_FIREWALL);
    auto r = allow(51820);
    EXPECT_EQ(r.code, "inactive");
    EXPECT_FALSE(r.changed);
}

TEST(FirewalldWorld, OpenedOnceThenAlready) {
    if (!firewalld_world("running")) GTEST_SKIP() << "runs inside the firewalld test's namespace";
    ASSERT_EQ(backend(), "firewalld");
    EXPECT_EQ(check(51820), CLOSED);
    auto r = allow(51820);
    EXPECT_EQ(r.code, "opened") << r.params.dump();
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.params, (ojson{{"port", 51820}, {"proto", "udp"}, {"backend", "firewalld"}}));
    EXPECT_EQ(check(51820), OPEN) << "the reload applies the permanent rule";
    r = allow(51820);
    EXPECT_EQ(r.code, "already");
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(check(51820, "tcp"), CLOSED);
}

}  // namespace
}  // namespace ovrin::tandrel::firewall
