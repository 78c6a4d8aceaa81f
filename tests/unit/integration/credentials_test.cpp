// The saved credentials against the signed-in user (an account client signed in
// at the development backend): which local clients show before any start, and
// whether this machine serves the user's account.
#include "unit/integration/fixture.h"

#include "base/files.h"
#include "lib/peers.h"

#include <thread>

namespace ovrin::testing {
namespace {

class SignedIn : public ControllerTest {
protected:
    // One DevBackend is built before the first test and deleted after the last, so what a test
    // leaves in it is still there for the next.
    static void SetUpTestSuite() { peer = new DevBackend(false); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // Each call logs in afresh and needs peer to be set, so it works only between suite set-up and
    // tear-down.
    static std::shared_ptr<auth::AuthClient> demo() {
        auth::ApiConfig cfg;
        cfg.base_url = peer->info()["url"].get<std::string>();
        auto client = std::make_shared<auth::AuthClient>(cfg);
        client->login("demo@ovrin.test", "demo-password");
        return client;
    }
    static DevBackend* peer;
};

DevBackend* SignedIn::peer = nullptr;

TEST_F(SignedIn, SavedCredentialsDecideWhichClientsShowBeforeAnyStart) {
    struct Case {
        const char* name;
        // nullopt means no agent.yaml at all, kept apart from a file that exists but does not
        // parse.
        std::optional<std::string> agent_yaml;
        std::vector<std::string> rows;
        bool serves_here;
    };
    // A client shows only when the saved e-mail matches the signed-in one and the backend knows
    // the name. With phone and laptop there, the list [phone, tablet] leaves just phone, while a
    // missing or null list shows both.
    const Case cases[] = {
        {"no credentials", std::nullopt, {}, false},
        {"another account", "device_token: dt\nemail: ana@example.com\nclients: [phone]\n", {}, false},
        {"this account, blanks and capitals", "device_token: dt\nemail: ' Demo@Ovrin.TEST '\n", {"phone", "laptop"}, true},
        {"this account, clients null", "device_token: dt\nemail: demo@ovrin.test\nclients: null\n",
         {"phone", "laptop"}, true},
        {"this account, its list", "device_token: dt\nemail: demo@ovrin.test\nclients: [phone, tablet]\n", {"phone"},
         true},
        {"unreadable file", "device_token: [dt\n", {}, false},
    };
    auto client = demo();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The cases share one agent.yaml path, so the previous file must go first, or "no
        // credentials" could read a leftover. The error_code overload keeps a failed removal from
        // throwing.
        fs::remove(data() / "agent.yaml", ec);
        if (c.agent_yaml) base::write_secret(data() / "agent.yaml", *c.agent_yaml);
        backend->names = {"phone", "laptop"};
        auto& a = make(client);
        std::vector<std::string> rows;
        for (const auto& row : a.clients()) rows.push_back(row.name);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(a.serves_here(), c.serves_here);
    }
    EXPECT_TRUE(capture.contains("no se pudieron leer las credenciales")) << "the unreadable file is a warning";

    base::write_secret(data() / "agent.yaml", "device_token: dt\nemail: demo@ovrin.test\n");
    auto& a = make(client);
    ASSERT_TRUE(a.serves_here());
    a.forget_credentials();
    EXPECT_FALSE(a.serves_here());
}

// The backend refuses two connections for one device: once stop() returns, the
// background agent must be able to connect at once.
TEST_F(SignedIn, StopClosesBothChannelsAtTheBackend) {
    ojson prov = peer->link("box-1");
    base::write_secret(data() / "device_id", "box-1\n");
    std::string port = peer->info()["host"].get<std::string>().substr(std::string("127.0.0.1:").size());
    auto s = seams();
    s.settings["network"] = {{"probe_host", "127.0.0.1"}, {"probe_port", std::stoi(port)}};
    // Held by shared_ptr because the callbacks keep their own copy, and atomic because this thread
    // polls it while a diagnosis may run on another.
    auto building = std::make_shared<std::atomic<int>>(0);
    s.prepare_context = [building](tandrel::websocket::NotifyContext& ctx) {
        // A diagnosis takes seconds: the stop comes while a status message is being built.
        ctx.ext.diagnose = [building] {
            // Counted before the sleep, so a non-zero value tells the test that a build has begun
            // and has about three seconds still to go.
            ++*building;
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return ojson{{"classification", "public_ip_on_router"}};
        };
        ctx.ext.public_ip = [] { return std::optional<std::string>("11.0.0.2"); };
        ctx.ext.link_info = [] { return ojson::object(); };
    };
    ini = dir.write("config.ini", "[backend]\nbase_url = " + peer->info()["url"].get<std::string>() +
                                      "\n[agent]\ndata_dir = " + data().string() + "\n");
    integration::AgentController a(shell::Config(ini), demo(), s);
    a.start(prov);
    ASSERT_TRUE(peer->wait("open", 2, 60)) << "both channels open";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline turns a diagnosis that never starts into the failed assertion below instead of
    // a hang.
    while (building->load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(building->load(), 0) << "no status message was being built";
    a.stop();
    // Asked straight after stop(), with no wait or retry, so a channel that closes late counts as
    // a failure.
    ojson conns = peer->control("GET", "/control/connections");
    for (const auto& c : conns) EXPECT_FALSE(c["open"].get<bool>()) << c.dump();
}

TEST_F(SignedIn, WithoutAnAccountClientNothingServesHere) {
    base::write_secret(data() / "agent.yaml", "device_token: dt\nemail: demo@ovrin.test\n");
    // The same file makes this machine serve when a matching client is passed, so the missing
    // client alone decides here.
    EXPECT_FALSE(make().serves_here());
}

}  // namespace
}  // namespace ovrin::testing
