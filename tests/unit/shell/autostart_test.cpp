/*
 * Pins down how start at boot is set up, queried and removed on Windows, Linux and macOS. The
 * first tests compare generated text alone: the quoted command, the systemd unit and the property
 * list. The later ones fake the platform name, the system tools and the system folders, call
 * enable, status and disable, and check the returned Result together with the recorded tool calls.
 * The fakes have to be in place before the calls under test, since they decide which branch runs
 * and which paths are touched.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "base/platform.h"
#include "base/process.h"
#include "shell/host_paths.h"
#include "lib/stub_tools.h"
#include "lib/testutil.h"

namespace ovrin::shell::autostart {
namespace {

using testing::StubTools;
using testing::TempDir;
using testing::read_file;
using Argv = std::vector<std::string>;

// Arguments are quoted one by one and joined with single blanks: "a b", "c d" and e keep e bare,
// and a flag after a quoted path stays outside the quotes.
TEST(AutostartQuote, QuotesOnlyArgumentsWithBlanks) {
    struct Case {
        Argv command;
        std::string quoted;
    } cases[] = {
        {{"C:\\Program Files\\Ovrin\\OvrinServer.exe", "--agent"},
         "\"C:\\Program Files\\Ovrin\\OvrinServer.exe\" --agent"},
        {{"/usr/bin/ovrin-server", "--agent"}, "/usr/bin/ovrin-server --agent"},
        {{"a b", "c d", "e"}, "\"a b\" \"c d\" e"},
    };
    for (const auto& c : cases) EXPECT_EQ(_quote(c.command), c.quoted);
}

// The unit is the packaged one (sandbox included) with this program's command,
// a path with spaces in quotes.
TEST(AutostartFiles, UnitFileIsThePackagedOneWithTheQuotedCommand) {
    // The expected text starts from the unit in the source tree, so an edit to that file also
    // changes what unit_file has to produce.
    std::string packaged = read_file(std::string(OVRIN_SOURCE_DIR) + "/packaging/desktop/ovrin-agent.service");
    const std::string line = "ExecStart=/usr/lib/ovrin-server/ovrin-server --agent\n";
    // If the ExecStart line changes in the package, this stops the test with a clear failure;
    // otherwise find would give npos and replace would throw std::out_of_range.
    ASSERT_NE(packaged.find(line), std::string::npos);
    packaged.replace(packaged.find(line), line.size(), "ExecStart=\"/opt/Ovrin Server/ovrin-server\" --agent\n");
    EXPECT_EQ(unit_file({"/opt/Ovrin Server/ovrin-server", "--agent"}), packaged);
}

// The desktop package ships the unit that start at boot writes for the packaged
// program, so both name the same command whichever of them systemd reads.
TEST(AutostartFiles, PackagedUnitIsTheOneStartAtBootWrites) {
    // Nothing is replaced here: the packaged path has no blanks, so the command stays unquoted and
    // the whole file has to match.
    EXPECT_EQ(read_file(std::string(OVRIN_SOURCE_DIR) + "/packaging/desktop/ovrin-agent.service"),
              unit_file({"/usr/lib/ovrin-server/ovrin-server", "--agent"}));
}

TEST(AutostartFiles, PropertyListByteForByteWithEscapedArguments) {
    // The path holds &, < and >, which must come out as &amp;, &lt; and &gt; for the XML to stay
    // readable. Tabs and line ends count too, since the text is compared whole.
    EXPECT_EQ(property_list({"/Applications/A&B <x>.app/Contents/MacOS/A", "--agent"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>Label</key>\n"
              "\t<string>net.ovrin.agent</string>\n"
              "\t<key>ProgramArguments</key>\n"
              "\t<array>\n"
              "\t\t<string>/Applications/A&amp;B &lt;x&gt;.app/Contents/MacOS/A</string>\n"
              "\t\t<string>--agent</string>\n"
              "\t</array>\n"
              "\t<key>RunAtLoad</key>\n"
              "\t<true/>\n"
              "\t<key>KeepAlive</key>\n"
              "\t<true/>\n"
              "</dict>\n"
              "</plist>\n");
}

// Machines started at boot by an earlier version keep the file as it was
// written then, with other blanks between the elements; read as a property
// list (as launchd and the launcher read it) it is the very same job.
TEST(AutostartFiles, PropertyListOfEarlierVersionsIsTheSameJob) {
    const std::string earlier =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
        "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key><string>net.ovrin.agent</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>/Applications/A&amp;B &lt;x&gt;.app/Contents/MacOS/A</string>\n"
        "    <string>--agent</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><true/>\n"
        "</dict>\n"
        "</plist>\n";
    // Parses the XML and writes it again as a binary property list. Blanks between elements are
    // lost on the way, so equal bytes mean equal keys and values whatever the layout was.
    auto binary = [](const std::string& xml) {
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        // An ASSERT cannot be used in a lambda that returns a value, so the code goes on after a
        // failed parse and guards each later use of root.
        EXPECT_NE(root, nullptr) << xml;
        char* bin = nullptr;
        uint32_t len = 0;
        if (root) plist_to_bin(root, &bin, &len);
        std::string out = bin ? std::string(bin, len) : std::string();
        // The bytes were copied into the string above, so the buffer from libplist can go; freeing
        // a null pointer does nothing.
        free(bin);
        if (root) plist_free(root);
        return out;
    };
    std::string now = property_list({"/Applications/A&B <x>.app/Contents/MacOS/A", "--agent"});
    // Shows that the two texts really differ, so the equality below is not a comparison of
    // identical input.
    EXPECT_NE(now, earlier);
    // Two failed conversions would both give an empty string and compare equal; this rules that
    // out.
    EXPECT_FALSE(binary(earlier).empty());
    EXPECT_EQ(binary(now), binary(earlier));
}

TEST(Autostart, AgentCommandIsThisExecutableWithAgentFlag) {
    // The second argument stands in for the path of the running program, so the result does not
    // depend on where the test binary lies.
    ScopedHostPaths paths(std::nullopt, fs::path("/opt/ovrin/ovrin-server"));
    EXPECT_EQ(agent_command(), (Argv{"/opt/ovrin/ovrin-server", "--agent"}));
}

// A pretend machine: the tool stand-ins on PATH and system folders under a temp root.
struct Machine {
    explicit Machine(const char* system) : platform(system), paths(tools.root()) {}
    // Order matters: members are built as declared, and paths needs tools.root(). They are
    // destroyed in reverse, so the path and platform overrides are lifted before the tools go.
    StubTools tools;
    base::ScopedPlatform platform;
    ScopedHostPaths paths;
};

TEST(AutostartWindows, TaskRoundTripAndDisablingTwice) {
    Machine m("Windows");
    EXPECT_EQ(status(), DISABLED);

    Result r = enable({"C:\\Program Files\\Ovrin\\OvrinServer.exe", "--agent"});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, ENABLED);
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(status(), ENABLED);
    auto calls = m.tools.calls("schtasks");
    // The create command is expected at index 1, after one earlier schtasks call, so the size is
    // asserted before indexing.
    ASSERT_GE(calls.size(), 2u);
    // Program and flag travel as a single /tr argument, which is why the inner quotes are needed.
    // With /f an existing task of that name is overwritten without a question.
    EXPECT_EQ(calls[1], (Argv{"schtasks", "/create", "/tn", "Ovrin Server Agent", "/tr",
                              "\"C:\\Program Files\\Ovrin\\OvrinServer.exe\" --agent", "/sc", "onstart", "/ru",
                              "SYSTEM", "/rl", "HIGHEST", "/f"}));

    for (int i = 0; i < 2; ++i) {  // the second delete finds no task: still done
        r = disable();
        EXPECT_TRUE(r.ok) << i;
        EXPECT_EQ(r.code, DISABLED);
    }
    EXPECT_EQ(m.tools.calls("schtasks").back(), (Argv{"schtasks", "/delete", "/tn", "Ovrin Server Agent", "/f"}));
    EXPECT_EQ(status(), DISABLED);
}

TEST(AutostartWindows, SpanishMissingTaskCountsAsDisabled) {
    Machine m("Windows");
    // The delete fails, yet disable has to recognise from the Spanish wording, capitals included,
    // that there was no task to remove.
    m.tools.fail("schtasks", "delete", "ERROR: La tarea especificada No Existe.");
    EXPECT_TRUE(disable().ok);
}

TEST(AutostartWindows, FailureDetailIsCutTo200Characters) {
    Machine m("Windows");
    // multi-byte characters: the cut counts characters, not bytes
    std::string detail;
    for (int i = 0; i < 250; ++i) detail += "\xc3\xa9";  // é
    detail += std::string(250, 'x');
    m.tools.fail("schtasks", "create", detail, 5);
    Result r = enable({"C:\\ovrin.exe", "--agent"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, FAILED);
    std::string expected;
    // 200 characters of two bytes each, 400 bytes in all. A cut at 200 bytes would keep only 100
    // of them, and the x run starts past the limit.
    for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(r.params.at("error"), expected);
}

TEST(AutostartLinux, UnitRoundTrip) {
    Machine m("Linux");
    // The test makes this folder itself; enable does not, as the failure test further down relies
    // on.
    fs::create_directories(m.tools.root() / "etc/systemd/system");
    fs::path unit = m.tools.root() / "etc/systemd/system/ovrin-agent.service";

    Result r = enable({"/usr/bin/ovrin-server", "--agent"});
    ASSERT_TRUE(r.ok) << r.params["error"];
    EXPECT_EQ(read_file(unit), unit_file({"/usr/bin/ovrin-server", "--agent"}));
    // The order is part of the contract: systemd has to reread its unit files before it can enable
    // the new one. When disabling, the unit is stopped first and the reload follows.
    EXPECT_EQ(m.tools.calls("systemctl"), (std::vector<Argv>{{"systemctl", "daemon-reload"},
                                                             {"systemctl", "enable", "--now", UNIT_NAME}}));
    EXPECT_TRUE(m.tools.active(UNIT_NAME));
    EXPECT_EQ(status(), ENABLED);

    // Forgets the calls made so far, so the exact list below holds only what disable ran.
    m.tools.clear_calls();
    EXPECT_TRUE(disable().ok);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(m.tools.active(UNIT_NAME));
    EXPECT_EQ(m.tools.calls("systemctl"), (std::vector<Argv>{{"systemctl", "disable", "--now", UNIT_NAME},
                                                             {"systemctl", "daemon-reload"}}));
    EXPECT_TRUE(disable().ok) << "the unit file is already gone";
}

TEST(AutostartLinux, StatusNeedsTheUnitFileEvenWhenSystemdKnowsTheUnit) {
    Machine m("Linux");
    m.tools.set_unit(UNIT_NAME, true, true);
    EXPECT_EQ(status(), DISABLED);
    m.tools.set_unit(UNIT_NAME, false, false);
    fs::create_directories(m.tools.root() / "etc/systemd/system");
    std::ofstream(m.tools.root() / "etc/systemd/system/ovrin-agent.service") << "x";
    EXPECT_EQ(status(), DISABLED) << "unit file present but not enabled";
    // With the file present, only the last flag changes between this step and the one before, and
    // it alone turns DISABLED into ENABLED.
    m.tools.set_unit(UNIT_NAME, false, true);
    EXPECT_EQ(status(), ENABLED);
}

TEST(AutostartLinux, FailuresComeBackAsResults) {
    {
        Machine m("Linux");  // no /etc/systemd/system under the root: the unit cannot be written
        Result r = enable({"/x", "--agent"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, FAILED);
        // The message has to name the file that could not be written.
        EXPECT_NE(r.params.at("error").find("ovrin-agent.service"), std::string::npos);
    }
    {
        // no systemctl at all
        base::ScopedPlatform linux("Linux");
        TempDir root;
        ScopedHostPaths paths(root.path());
        fs::create_directories(root.path() / "etc/systemd/system");
        // This folder exists when systemd is the running init. With it in place the missing tool
        // is a failure (FAILED), not an unsupported system.
        fs::create_directories(root.path() / "run/systemd/system");
        base::ScriptedRunner none;
        Result r = enable({"/x", "--agent"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, FAILED);
        EXPECT_FALSE(r.params.at("error").empty());
        EXPECT_FALSE(disable().ok);
    }
}

// systemctl on PATH but systemd not the init (a container, WSL): start at
// boot is unavailable and systemctl is never asked, whose every answer there
// is "System has not been booted with systemd"; a unit file left from a boot
// with systemd is removed with its link.
TEST(AutostartLinux, WithoutSystemdRunningNothingAsksSystemctl) {
    Machine m("Linux");
    m.tools.set_systemd(false);
    fs::path dir = m.tools.root() / "etc/systemd/system";
    fs::create_directories(dir / "multi-user.target.wants");
    std::ofstream(dir / "ovrin-agent.service") << "x";
    // The same kind of link that enabling a unit creates. As systemctl may not be asked here,
    // disable has to delete the link itself.
    fs::create_symlink(dir / "ovrin-agent.service", dir / "multi-user.target.wants/ovrin-agent.service");
    m.tools.set_unit(UNIT_NAME, true, true);
    EXPECT_FALSE(supported());
    EXPECT_EQ(status(), UNSUPPORTED);
    Result on = enable({"/x", "--agent"});
    EXPECT_FALSE(on.ok);
    EXPECT_EQ(on.code, UNSUPPORTED);
    EXPECT_EQ(read_file(dir / "ovrin-agent.service"), "x") << "enable writes nothing";
    Result off = disable();
    EXPECT_TRUE(off.ok) << off.params["error"];
    EXPECT_EQ(off.code, DISABLED);
    EXPECT_FALSE(fs::exists(dir / "ovrin-agent.service"));
    // symlink_status looks at the link itself. A plain exists follows it, and would report a
    // dangling link as absent once the unit file is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "multi-user.target.wants/ovrin-agent.service")));
    EXPECT_TRUE(disable().ok) << "nothing left to remove";
    // Checked last, so that it covers supported, status, enable and both disable calls.
    EXPECT_TRUE(m.tools.calls("systemctl").empty());
}

TEST(AutostartMac, DaemonRoundTripOutsideTheBundle) {
    Machine m("Darwin");
    fs::create_directories(m.tools.root() / "Library/LaunchDaemons");
    fs::path plist = m.tools.root() / "Library/LaunchDaemons/net.ovrin.agent.plist";
    Argv command{"/usr/local/bin/ovrin-server", "--agent"};

    Result r = enable(command);
    ASSERT_TRUE(r.ok) << r.params["error"];
    // outside an application bundle the launcher leaves the command alone
    EXPECT_EQ(read_file(plist), property_list(command));
    // The owner may write and others may only read; launchd refuses daemon files that group or
    // others can write to.
    EXPECT_EQ(testing::file_mode(plist), 0644u);
    EXPECT_EQ(m.tools.calls("launchctl"), (std::vector<Argv>{{"launchctl", "load", "-w", plist.string()}}));
    EXPECT_EQ(status(), ENABLED);

    EXPECT_TRUE(disable().ok);
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(status(), DISABLED);
    // The unload is still the last entry after the status call above, so status got its answer
    // without running launchctl.
    EXPECT_EQ(m.tools.calls("launchctl").back(), (Argv{"launchctl", "unload", "-w", plist.string()}));
}

TEST(AutostartMac, LoadFailureIsReported) {
    Machine m("Darwin");
    fs::create_directories(m.tools.root() / "Library/LaunchDaemons");
    m.tools.fail("launchctl", "load", "Load failed: 5: Input/output error", 5);
    Result r = enable({"/x", "--agent"});
    EXPECT_FALSE(r.ok);
    // The tool's own message comes back unchanged, being shorter than the 200 character limit.
    EXPECT_EQ(r.params.at("error"), "Load failed: 5: Input/output error");
}

TEST(Autostart, OtherSystemsAreUnsupported) {
    base::ScopedPlatform bsd("FreeBSD");
    base::ScriptedRunner runner;
    EXPECT_FALSE(supported());
    EXPECT_EQ(status(), UNSUPPORTED);
    // Here disable fails as well, unlike on Linux without systemd, where it succeeds after
    // clearing leftover files.
    for (const Result& r : {enable({"/x"}), disable()}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, UNSUPPORTED);
        EXPECT_TRUE(r.params.empty());
    }
    EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace ovrin::shell::autostart
