// ovrin-setup: its small pieces on their own, and the whole linking run against
// the development backend (plain HTTP on loopback).
#include "tandrel/cli/setup_cli.h"
#include "tandrel/cli/setup_cli_internal.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "lib/peers.h"
#include "lib/testutil.h"
#include "tandrel/relay/relay.h"
#include "tandrel/settings/credentials.h"
#include "tandrel/settings/version.h"
#include "tandrel/settings/yaml_data.h"
#include "unit/tandrel/relay/fakes.h"

using namespace ovrin::tandrel;
using namespace ovrin::tandrel::setup_cli;
using credentials::agent_file;
using credentials::write_agent_files;
using ovrin::testing::DevBackend;
using ovrin::testing::file_mode;
using ovrin::testing::read_file;
using ovrin::testing::ScopedEnv;
using ovrin::testing::TempDir;

namespace {

// Streams for one run, with the secret prompt scripted.
struct Console {
    std::istringstream in;
    std::ostringstream out, err;
    std::vector<std::string> prompts;
    std::optional<std::string> secret;
    // The pointers and the captured this tie io to this very object. A moved Console would keep
    // reading and writing the streams of the first one, so the tests build it in place.
    Io io{&in, &out, &err, [this](const std::string& p) {
              prompts.push_back(p);
              return secret;
          }};
    explicit Console(std::string input = {}) : in(std::move(input)) {}
};

// Keys in the order items() yields them, so comparing the result with a vector checks their order
// as well as their presence.
std::vector<std::string> keys_of(const ojson& m) {
    std::vector<std::string> k;
    for (const auto& [key, v] : m.items()) k.push_back(key);
    return k;
}

}  // namespace

// The order of precedence is standard input, -p, OVRIN_PASSWORD, then the prompt. An empty value
// means different things by source: an empty standard input is an answer and gives "", while an
// empty variable counts as unset and leads to the prompt. Just the first line of the input counts:
// "s3cret\r\nnext\n" gives "s3cret".
TEST(SetupPieces, PasswordSourcesInOrder) {
    struct Case {
        const char* what;
        bool from_stdin;
        std::string input;
        std::optional<std::string> option;
        const char* env;
        std::optional<std::string> typed;
        std::optional<std::string> expected;
        bool prompted;
    } cases[] = {
        {"stdin line without CR LF", true, "s3cret\r\nnext\n", "opt", "env", "typed", "s3cret", false},
        {"stdin without a line end", true, "s3cret", std::nullopt, nullptr, std::nullopt, "s3cret", false},
        {"stdin empty", true, "", "opt", "env", "typed", "", false},
        {"-p before the environment", false, "", "opt", "env", "typed", "opt", false},
        {"environment", false, "", std::nullopt, "env", "typed", "env", false},
        {"empty environment falls to the prompt", false, "", std::nullopt, "", "typed", "typed", true},
        {"prompt read nothing", false, "", std::nullopt, nullptr, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("OVRIN_PASSWORD", c.env);
        Console con(c.input);
        con.secret = c.typed;
        EXPECT_EQ(_password({c.from_stdin, c.option}, con.io), c.expected) << c.what;
        EXPECT_EQ(!con.prompts.empty(), c.prompted) << c.what;
        if (c.prompted) {
            EXPECT_EQ(con.prompts[0], "Ovrin password: ");
        }
    }
}

// The answer is matched as a whole word, with outer spaces and case ignored: "  Yes " is a yes,
// but "sip" is a no although it begins with "si". The bytes \xc3\xad and \xc3\x8d are í and Í in
// UTF-8, so ignoring case has to cover more than ASCII. An empty line and the end of the input
// both mean no.
TEST(SetupPieces, ConfirmationWords) {
    struct Case {
        std::string answer;
        bool yes;
    } cases[] = {{"s\n", true},      {"S\n", true},   {"si\n", true},  {"s\xc3\xad\n", true}, {"S\xc3\x8d\n", true},
                 {"  Yes \n", true}, {"y", true},     {"\n", false},   {"", false},           {"no\n", false},
                 {"sip\n", false},   {"ok\n", false}};
    for (const auto& c : cases) {
        Console con(c.answer);
        EXPECT_EQ(_confirm("Go on?", false, con.io), c.yes) << ovrin::base::repr(c.answer);
        EXPECT_EQ(con.out.str(), "Go on? [y/N]: ");
    }
    // The input is empty here, which the table above counts as a no. A true result therefore shows
    // that the flag answers without reading.
    Console con;
    EXPECT_TRUE(_confirm("Go on?", true, con.io));
    EXPECT_EQ(con.out.str(), "") << "--yes asks nothing";
}

// The name is the first non-empty one of label, device_name and "another machine"; a missing
// last_connection reads as never. With label "" and device_name "pc-1" the result is "pc-1 (last
// seen: never)". A null device gives the same text as an empty object, so a caller needs no check
// of its own for null.
TEST(SetupPieces, DescribeDevice) {
    struct Case {
        ojson device;
        std::string text;
    } cases[] = {
        {{{"label", "office"}, {"device_name", "pc-1"}, {"last_connection", "2026-12-01"}},
         "office (last seen: 2026-12-01)"},
        {{{"label", ""}, {"device_name", "pc-1"}}, "pc-1 (last seen: never)"},
        {ojson::object(), "another machine (last seen: never)"},
        {nullptr, "another machine (last seen: never)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_device(c.device), c.text) << c.device.dump();
}

TEST(SetupPieces, DevicePayload) {
    TempDir d;
    config::Settings s(ojson{{"data_dir", d.path().string()}, {"device_id", "box-1"}});
    ojson p = device_payload(s, 51999, true, std::nullopt);
    // The key order is compared too. server_public_key is listed although no key was given: the
    // field stays in the payload as null instead of being left out.
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"device_id", "device_name", "platform", "agent_version",
                                                    "listen_port", "server_public_key", "replace"}));
    EXPECT_EQ(p["device_id"], "box-1");
    EXPECT_EQ(p["platform"], "Linux");
    EXPECT_EQ(p["agent_version"], VERSION);
    EXPECT_EQ(p["listen_port"], 51999);
    EXPECT_TRUE(p["server_public_key"].is_null());
    EXPECT_EQ(p["replace"], true);
    EXPECT_LE(p["device_name"].get<std::string>().size(), 100u);
    EXPECT_EQ(device_payload(s, 1, false, "PUB")["server_public_key"], "PUB");
}

TEST(SetupPieces, RelayEndpointIsRecordedInKeyOrder) {
    TempDir d;
    config::Settings s(ojson{{"data_dir", d.path().string()}});
    _recordar_relay(s, "r:1");  // no agent.yaml yet: nothing happens, nothing thrown
    EXPECT_FALSE(fs::exists(agent_file(s)));
    // No vpn_port is given, yet the list of keys below has it: the key is added on the way to the
    // file, and relay_endpoint comes after it, last.
    write_agent_files(s, {{"device_token", "dt"}, {"email", "a@b.c"}, {"ws_token", "ws"}, {"vpn_name", "Casa"}});
    _recordar_relay(s, "relay.example:40007");
    ojson creds = yaml::read_file(agent_file(s));
    EXPECT_EQ(keys_of(creds),
              (std::vector<std::string>{"device_token", "email", "ws_token", "vpn_name", "vpn_port", "relay_endpoint"}));
    EXPECT_EQ(creds["relay_endpoint"], "relay.example:40007");
    EXPECT_EQ(file_mode(agent_file(s)), 0600u);
}

namespace {

// A relay session that hands out one record.
struct FakeApi : relay_mode::RelayApi {
    // Two endpoints with different ports, so a mix-up shows: the relayed case below expects
    // client_endpoint (port 40007) in agent.yaml, not endpoint (port 51999). Likewise its closing
    // message must carry the host and not the name "Madrid 1".
    ojson record = {{"endpoint", "relay.example:51999"}, {"public_key", "RELAYPUB"}, {"tunnel_ip", "10.99.0.7"},
                    {"client_endpoint", "relay.example:40007"}, {"name", "Madrid 1"}, {"host", "relay.example"}};
    ojson provisioning() override { return {{"state", "ready"}, {"mode", "direct"}}; }
    ojson relay_enable(const std::string&) override { return record; }
    ojson relay_disable() override { return {{"status", "released"}}; }
};

}  // namespace

// Both rows start from the same provisioning answer, with mode direct, and differ in the diagnosis
// alone. So it is the classification that decides: a public address on the router leaves the
// connection direct, a private or CGNAT one on its WAN side turns the relay on.
TEST(SetupConnectionMode, RelayedOrDirect) {
    struct Case {
        const char* what;
        ojson provisioning;
        std::string diagnosis;
        std::string endpoint;
        std::string last_line;
    } cases[] = {
        {"network accepts connections", {{"state", "ready"}, {"mode", "direct"}, {"vpn_port", 51820}},
         "public_ip_on_router", "", "Your connection accepts incoming connections: no relay needed."},
        {"behind CGNAT", {{"state", "ready"}, {"mode", "direct"}, {"vpn_port", 51820}},
         "router_wan_private_or_cgnat", "relay.example:40007", "Relay mode active through relay.example."},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto conf = d.write("wg0.conf", "[Interface]\nListenPort = 51820\n");
        // firewall.manage = false keeps the run from changing the firewall of the machine that
        // runs the tests, and gives the fixed line expected second to last.
        config::Settings s(ojson{{"data_dir", d.path().string()}, {"device_id", "box"},
                                 {"firewall", {{"manage", false}}}});
        write_agent_files(s, {{"device_token", "dt"}, {"email", "a@b.c"}, {"ws_token", "ws"}});
        ovrin::testing::FakeTunnels tunnels;
        tunnels.up.insert("wg0");
        ConnectionSeams seams;
        std::string classification = c.diagnosis;
        seams.seams.diagnose = [classification] {
            return ojson{{"classification", classification}, {"host_public_ip", false}, {"notes", ojson::array()}};
        };
        double clock = 0;
        // A clock that moves on by 1 with each reading: 1, 2, 3 and so on. Code that waits for a
        // point in time gets there after a limited number of readings, without real time passing.
        // It refers to the local variable, so seams must not be used outside this iteration.
        seams.seams.now = [&clock] { return clock += 1; };
        seams.ops = tunnels.ops();
        Lines lines = setup_connection_mode(s, std::make_shared<ovrin::testing::FakeBackend>(conf),
                                            std::make_shared<FakeApi>(), c.provisioning, seams);
        // Stops the test here when there are fewer than two lines: size() - 2 is unsigned and
        // would wrap to a huge index below.
        ASSERT_GE(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines.back(), c.last_line) << c.what;
        EXPECT_EQ(lines[lines.size() - 2], "Firewall: left untouched (firewall.manage = false).") << c.what;
        // The direct row expects an empty string, not a missing key: [] would give null for that,
        // and null does not equal "".
        EXPECT_EQ(yaml::read_file(agent_file(s))["relay_endpoint"], c.endpoint) << c.what;
    }
}

// The rows pass no --config, as parsing ends these runs first. Errors of the parser come before
// the check for -e: "--bogus" alone is reported as unrecognized, though the email is missing too.
// Code 2 marks wrong usage, 0 a run that just had to print something.
TEST(SetupCommand, ArgumentsCheckedBeforeAnythingElse) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{}, 2, "", "Missing -e/--email. Help: ovrin setup -h\n"},
        {{"--port", "x", "-e", "a@b.c"}, 2, "", "ovrin-setup: error: argument --port: invalid int value: 'x'\n"},
        {{"--bogus"}, 2, "", "ovrin-setup: error: unrecognized arguments: --bogus\n"},
        {{"-e"}, 2, "", "ovrin-setup: error: argument -e/--email: expected one argument\n"},
        {{"--yes=1"}, 2, "", "ovrin-setup: error: argument --yes/-y: ignored explicit argument '1'\n"},
        {{"--version"}, 0, std::string(VERSION) + "\n", ""},
    };
    for (const auto& c : cases) {
        Console con;
        EXPECT_EQ(run(c.args, con.io), c.code) << ovrin::base::join(c.args, " ");
        EXPECT_EQ(con.out.str(), c.out);
        std::string err = con.err.str();
        // Compares the end of the error output, because a usage text may stand before the message.
        // The size is checked first, as the subtraction would wrap if the output were shorter than
        // the expected text.
        EXPECT_TRUE(err.size() >= c.err.size() && err.compare(err.size() - c.err.size(), c.err.size(), c.err) == 0)
            << err;
    }
    Console con;
    EXPECT_EQ(run({"-h"}, con.io), 0);
    std::string help = con.out.str();
    EXPECT_NE(help.find("Link this machine as your account's Ovrin server."), std::string::npos);
    EXPECT_NE(help.find("  --port PORT           UDP port of the WireGuard server. (default: 51820)\n"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  --yes, -y             Do not ask for confirmation. (default: False)\n"), std::string::npos);
    EXPECT_NE(help.find("  --no-verify-ssl\n"), std::string::npos);
}

// ---- against the development backend -------------------------------------------

namespace {

// Runs ovrin-setup through run() against one DevBackend shared by the whole suite. Because that
// server outlives a test, SetUp brings its state, the files and the settings back to the start;
// tests with several rows call it again by hand between them.
class SetupAgainstBackend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { be_ = new DevBackend(false); }
    static void TearDownTestSuite() {
        delete be_;
        be_ = nullptr;
    }

    void SetUp() override {
        // A reset does not undo a link: OtherDeviceAndReady counts on this machine staying linked
        // after one. Hence the separate unlink, and the account values are posted again because
        // tests change them.
        be_->control("POST", "/control/reset", ojson::object());
        be_->control("POST", "/control/unlink", ojson::object());
        be_->control("POST", "/control/account",
                     {{"services", {"Ovrin"}}, {"clients", ojson::array()}, {"vpn_name", "Casa"}, {"upnp_config", nullptr}});
        // The temp folder lasts for the whole test, so what an earlier row wrote has to go. On the
        // first call the folders don't exist yet, which remove_all does not treat as an error.
        fs::remove_all(dir / "data");
        fs::remove_all(dir / "wg");
        std::string host = be_->info()["host"];
        yaml_path = write_config(host.substr(host.rfind(':') + 1));
        settings = config::Settings::load(yaml_path);
    }

    // config.yaml with everything in the temp folder; the connectivity probe
    // goes to `probe_port` on loopback.
    fs::path write_config(const std::string& probe_port) {
        return dir.write("config.yaml", "data_dir: " + (dir / "data").string() + "\n" +
                                                 "device_id: this-box\n"
                                                 "upnp_conf: " + (dir / "data/UPNP_conf.yaml").string() + "\n" +
                                                 "backend:\n  url: " + be_->info()["url"].get<std::string>() + "\n" +
                                                 "network:\n  probe_host: 127.0.0.1\n  probe_port: " + probe_port + "\n" +
                                                 "wireguard:\n  backend: native\n  interface: wgsetup0\n"
                                                 "  server_conf: " + (dir / "wg/wgsetup0.conf").string() + "\n" +
                                                 "  configs_dir: " + (dir / "data/clients").string() + "\n");
    }

    // Passing -p keeps the prompt out of these runs, and --no-relay keeps out the connection
    // check. The arguments of the test go last and through the real parser; the result is the exit
    // code.
    int setup(std::vector<std::string> extra, Console& con, const std::string& password = "demo-password") {
        std::vector<std::string> args = {"--config", yaml_path.string(), "-e", "demo@ovrin.test", "-p", password,
                                         "--no-relay"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, con.io);
    }
    size_t requests(const std::string& path) const {
        size_t n = 0;
        // The backend's filter also lets longer paths through: path=/api/ further down returns
        // /api/login/ and others. So a request counts when its path is equal, and the true or
        // false is added as 1 or 0.
        for (const auto& r : be_->control("GET", "/control/requests?path=" + path)) n += r["path"] == path;
        return n;
    }
    // The return by value matters: [] gives a reference into a temporary answer that is gone at
    // the end of the statement.
    ojson device() const { return be_->control("GET", "/control/account")["device"]; }

    static DevBackend* be_;
    TempDir dir;
    fs::path yaml_path;
    config::Settings settings;
};
DevBackend* SetupAgainstBackend::be_ = nullptr;

}  // namespace

// The WireGuard server is made before the question, the registration and the agent files after it.
// So the declined row still finds the .conf with mode 0600, but has exit code 1, no register
// request and no agent file.
TEST_F(SetupAgainstBackend, NewStateRegistersAndWritesTheFiles) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string answer;
        int code;
        bool registered;
    } cases[] = {
        {"--yes", {"--yes"}, "", 0, true},
        {"answered s\xc3\xad", {}, "s\xc3\xad\n", 0, true},
        {"empty answer", {}, "\n", 1, false},
    };
    for (const auto& c : cases) {
        // GoogleTest has called it once already; calling it per row unlinks the device of the row
        // before, which would otherwise lead to a run without registration.
        SetUp();
        Console con(c.answer);
        EXPECT_EQ(setup(c.extra, con), c.code) << c.what << con.err.str();
        std::string out = con.out.str();
        EXPECT_NE(out.find("Signed in as demo@ovrin.test.\n"), std::string::npos) << c.what;
        EXPECT_NE(out.find("WireGuard server created in " + (dir / "wg/wgsetup0.conf").string()), std::string::npos)
            << out;
        EXPECT_NE(out.find("Server 'Casa' is not running on any machine yet.\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Register THIS machine as your Ovrin server? [y/N]: ") != std::string::npos,
                  c.extra.empty())
            << c.what;
        EXPECT_EQ(file_mode(dir / "wg/wgsetup0.conf"), 0600u);
        EXPECT_EQ(fs::exists(agent_file(settings)), c.registered) << c.what;
        EXPECT_EQ(requests("/api/ovrin/device/register/"), c.registered ? 1u : 0u) << c.what;
        if (!c.registered) continue;
        ojson dev = device();
        EXPECT_EQ(dev["device_id"], "this-box");
        EXPECT_TRUE(dev["server_public_key"].is_string()) << "the new server's key goes with the registration";
        ojson creds = yaml::read_file(agent_file(settings));
        // No relay_endpoint among them: --no-relay skips the step that records one.
        EXPECT_EQ(keys_of(creds),
                  (std::vector<std::string>{"device_token", "email", "ws_token", "vpn_name", "vpn_port"}));
        EXPECT_EQ(creds["device_token"], dev["device_token"]);
        EXPECT_EQ(file_mode(agent_file(settings)), 0600u);
        EXPECT_TRUE(fs::exists(settings.upnp_conf()));
        EXPECT_NE(out.find("Agent credentials saved to " + agent_file(settings).string() + "\n"), std::string::npos);
        EXPECT_NE(out.find("UPnP ports saved to " + settings.upnp_conf().string() + "\n"), std::string::npos);
        EXPECT_NE(out.find("\nDone. Start the server, and make it start at boot too:\n  sudo ovrin enable\n"),
                  std::string::npos);
        EXPECT_EQ(out.find("Checking whether"), std::string::npos) << "--no-relay";
    }
}

// The first two blocks form a sequence: the second needs the link to this-box and the .conf that
// the first leaves behind. The third starts afresh.
TEST_F(SetupAgainstBackend, OtherDeviceAndReady) {
    {  // another machine serves; --replace moves the server without a question
        be_->link("old-box");
        Console con;
        EXPECT_EQ(setup({"--replace"}, con), 0) << con.err.str();
        std::string out = con.out.str();
        EXPECT_NE(out.find("WARNING: the server is already installed on old-box (last seen: "), std::string::npos)
            << out;
        EXPECT_NE(out.find("If you continue, that machine will stop serving and your 0 client(s) will need to "
                           "download their configuration again.\n"),
                  std::string::npos);
        EXPECT_EQ(out.find("[y/N]"), std::string::npos);
        EXPECT_EQ(device()["device_id"], "this-box");
    }
    {  // this machine already serves: no question, no registration, files rewritten
        // Empties the request log, in which the first block left a registration, but keeps the
        // device linked. With a full SetUp here the machine would be new and would have to
        // register.
        be_->control("POST", "/control/reset", ojson::object());
        // Removed first, so that finding it later proves that this run wrote it.
        fs::remove(agent_file(settings));
        Console con;
        // There is no --yes and no input, so a question would read as a no and end with 1; the 0
        // shows that none was asked.
        EXPECT_EQ(setup({}, con), 0) << con.err.str();
        EXPECT_EQ(requests("/api/ovrin/device/register/"), 0u);
        EXPECT_TRUE(fs::exists(agent_file(settings)));
        EXPECT_NE(con.out.str().find("WireGuard server: using the existing one in "), std::string::npos);
    }
    {  // declined move
        SetUp();
        be_->link("old-box");
        Console con("n\n");
        EXPECT_EQ(setup({}, con), 1);
        EXPECT_NE(con.out.str().find("Move the server to THIS machine? [y/N]: "), std::string::npos);
        EXPECT_EQ(device()["device_id"], "old-box");
        EXPECT_FALSE(fs::exists(agent_file(settings)));
    }
}

TEST_F(SetupAgainstBackend, FailuresPrintTheirLineAndWriteNothing) {
    const std::string prov = "/api/ovrin/provisioning/", reg = "/api/ovrin/device/register/";
    struct Case {
        std::string what;
        ojson rule;  // forced answer, or null
        std::string password;
        std::string err;  // how the error output starts
        // When left empty, find("") returns 0 and the check passes.
        std::string says = {};  // and what it says further on
    };
    std::vector<Case> cases = {
        {"wrong password", nullptr, "nope", "ERROR: Wrong email or password.\n"},
        {"known refusal code", {{"path", prov}, {"status", 403}, {"json", {{"code", "inactive"}}}}, "",
         "ERROR: The Ovrin server is inactive or cancelled.\n"},
        {"unknown code with detail", {{"path", prov}, {"status", 409}, {"json", {{"code", "x"}, {"detail", "No way."}}}},
         "", "ERROR: No way.\n"},
        {"refusal without body", {{"path", prov}, {"status", 400}, {"text", ""}}, "", "ERROR: Rejected (400)\n"},
        {"server error", {{"preset", "500-html"}, {"path", prov}}, "",
         "Network ERROR: 500 Server Error for url: "},
        {"not found", {{"path", reg}, {"status", 404}, {"json", ojson::object()}}, "",
         "Network ERROR: 404 Client Error for url: "},
        {"register answer without ws_token",
         {{"path", reg}, {"status", 200}, {"json", {{"state", "ready"}, {"device_token", "t"}, {"email", "e"}}}}, "",
         "ERROR: Ovrin's answer has no ws_token: nothing was saved.\n"},
        // hostile answers: refused in our words, no crash, nothing written
        {"provisioning member nested 100,000 deep",
         {{"path", prov}, {"status", 200},
          {"text", "{\"state\": \"ready\", \"vpn_name\": " + std::string(100000, '[') + std::string(100000, ']') + "}"}},
         "", "Network ERROR: the answer of ", "is nested deeper than 256 levels"},
        {"provisioning answer that is a list", {{"path", prov}, {"status", 200}, {"json", {1, 2}}}, "",
         "Network ERROR: the answer of ", "is a list where a record ({...}) was expected"},
        {"provisioning answer that is not JSON", {{"path", prov}, {"status", 200}, {"text", "{\"state\": "}}, "",
         "Network ERROR: the answer of ", "is not valid JSON"},
    };
    // Complete but for vpn_port, so that the port is what gets refused. Leaving out ws_token, for
    // instance, would end in the error of an earlier row.
    const ojson ready = {{"state", "ready"}, {"device_token", "t"}, {"email", "e"}, {"ws_token", "w"}};
    // The values stand around the rule that a port is a JSON whole number from 1 to 65535: 0 and
    // 65536 lie just outside, 51820.5 has a fraction, 1e30 is far too large, and "51820" is
    // refused for being a string. The first value shows why the type matters: it is text with a
    // shell command behind the number.
    for (const ojson& port : {ojson("51820; touch /tmp/x"), ojson("51820"), ojson::array({51820}), ojson(1e30),
                              ojson(0), ojson(65536), ojson(-1), ojson(51820.5), ojson(true), ojson::object()}) {
        ojson answer = ready;
        answer["vpn_port"] = port;
        cases.push_back({"vpn_port " + port.dump(), {{"path", reg}, {"status", 200}, {"json", answer}}, "",
                         "ERROR: Ovrin's answer is not usable: the account's vpn_port is not a UDP port"});
    }
    for (const auto& c : cases) {
        SetUp();
        if (!c.rule.is_null()) be_->control("POST", "/control/next", c.rule);
        Console con;
        EXPECT_EQ(setup({"--yes"}, con, c.password.empty() ? "demo-password" : c.password), 1) << c.what;
        // rfind with start 0 tests for a prefix without searching further. The messages are cut to
        // 300 characters because a hostile answer could make the output very long.
        EXPECT_EQ(con.err.str().rfind(c.err, 0), 0u) << c.what << ": " << con.err.str().substr(0, 300);
        EXPECT_NE(con.err.str().find(c.says), std::string::npos) << c.what << ": " << con.err.str().substr(0, 300);
        // The JSON library's own exception texts carry this mark; the user must get the program's
        // wording instead.
        EXPECT_EQ(con.err.str().find("json.exception"), std::string::npos) << c.what;
        // Just the agent file is checked: rows that fail at registration come after the WireGuard
        // server has been created.
        EXPECT_FALSE(fs::exists(agent_file(settings))) << c.what;
        be_->control("DELETE", "/control/next");
    }
}

TEST_F(SetupAgainstBackend, AccountWithoutTheProduct) {
    be_->control("POST", "/control/account", {{"services", {"Mail"}}});
    Console con;
    EXPECT_EQ(setup({"--yes"}, con), 1);
    EXPECT_EQ(con.err.str(), "ERROR: This account has no Ovrin server plan.\n");
    EXPECT_FALSE(fs::exists(dir / "wg/wgsetup0.conf")) << "nothing is created before the sign-in succeeds";
}

TEST_F(SetupAgainstBackend, EmptyPasswordAndNoInternet) {
    {
        ScopedEnv env("OVRIN_PASSWORD", nullptr);
        Console con("\n");
        EXPECT_EQ(run({"--config", yaml_path.string(), "-e", "demo@ovrin.test", "--password-stdin"}, con.io), 2);
        EXPECT_EQ(con.err.str(), "Empty password.\n");
    }
    {
        // Same path as before, so setup() picks up the new text. The backend itself is still
        // running, so the failed probe alone stops the run.
        write_config("1");  // nothing listens there
        Console con;
        EXPECT_EQ(setup({}, con), 1);
        EXPECT_EQ(con.err.str(), "No Internet connection.\n");
    }
}

TEST_F(SetupAgainstBackend, ClientSessionRemembersDeviceAndPort) {
    BackendClient api(settings, 5);
    api.login("demo@ovrin.test", "demo-password");
    api.provisioning("box-a", 51999);
    // Called without arguments, it must send the device of the call before it.
    api.provisioning();
    auto reqs = be_->control("GET", "/control/requests?path=/api/ovrin/provisioning/");
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r["x_device_id"], "box-a");
    EXPECT_THROW(BackendClient(settings, 5).provisioning(), NetworkError) << "not signed in: 401";
}

TEST_F(SetupAgainstBackend, RelayAndUnlinkReachTheirEndpoints) {
    BackendClient api(settings, 5);
    api.login("demo@ovrin.test", "demo-password");
    // From here on the client knows its device. The list of requests below shows the effect: the
    // login before it has no X-Device-Id, and the later provisioning() sends this-box without
    // being given it.
    ojson rec = api.register_device({{"device_id", "this-box"}, {"device_name", "box"}, {"platform", "Linux"},
                                     {"agent_version", "3.0.3"}, {"listen_port", 51820},
                                     {"server_public_key", nullptr}, {"replace", true}});
    EXPECT_EQ(rec["state"], "ready");
    ojson relay = api.relay_enable("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
    EXPECT_FALSE(relay.value("endpoint", "").empty()) << relay.dump();
    api.relay_disable();
    api.unregister("this-box");
    EXPECT_EQ(api.provisioning()["state"], "new");

    struct Seen {
        std::string method, path;
        ojson device;  // the X-Device-Id header
    };
    // In the order of the calls above. The two relay requests carry no device header, although the
    // client knows the device by then; null stands for its absence.
    const Seen want[] = {{"POST", "/api/login/", nullptr},
                         {"POST", "/api/ovrin/device/register/", "this-box"},
                         {"POST", "/api/ovrin/relay/enable/", nullptr},
                         {"POST", "/api/ovrin/relay/disable/", nullptr},
                         {"POST", "/api/ovrin/device/unregister/", "this-box"},
                         {"GET", "/api/ovrin/provisioning/", "this-box"}};
    ojson got = be_->control("GET", "/control/requests?path=/api/");
    // Must stop the test on a mismatch, as the loop indexes want by the size of got and could run
    // past its end.
    ASSERT_EQ(got.size(), std::size(want)) << got.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["method"], want[i].method) << i;
        EXPECT_EQ(got[i]["path"], want[i].path) << i;
        EXPECT_EQ(got[i]["x_device_id"], want[i].device) << i;
    }
}
