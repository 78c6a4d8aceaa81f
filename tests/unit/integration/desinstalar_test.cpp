/*
 * Runs desinstalar() on a temporary folder with fake parts, then checks the calls made, the log
 * and what is left on disk. The Uninstall fixture supplies factories whose fakes all report to one
 * World, which records each call and can make a chosen one throw. Steps that use no fake, such as
 * start at boot, the saved session and the /etc/wireguard link, are checked through the scripted
 * systemctl, the log and the files. Platform and host paths are replaced for each test, so a run
 * works under the temporary root.
 */
#include "integration/desinstalar.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "base/platform.h"
#include "base/process.h"
#include "shell/host_paths.h"
#include "lib/testutil.h"

namespace ovrin::shell::desinstalar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// No system store: the refresh token sits in session.json.
class NoStore : public auth::CredentialStore {
public:
    // Reporting no store is what makes session_store::save write session.json, which the
    // unreachable-service test relies on.
    bool available() override { return false; }
    void set(const std::string&, const std::string&, const std::string&) override {}
    std::optional<std::string> get(const std::string&, const std::string&) override { return std::nullopt; }
    void remove(const std::string&, const std::string&) override {}
};

// Records what was asked of each part, in order; a part named in `fail` throws.
struct World {
    std::vector<std::string> events;
    // Keyed by the same string that is passed to act(); the value becomes the exception text and
    // so the end of the logged warning.
    std::map<std::string, std::string> fail;
    bool running = true;

    // The event is recorded before the throw, so a failing call still appears in events. That is
    // why the failure test can expect the full list of four every time.
    void act(const std::string& what) {
        events.push_back(what);
        if (auto it = fail.find(what); it != fail.end()) throw std::runtime_error(it->second);
    }
};

class FakeAgent : public AgentPart {
public:
    explicit FakeAgent(World& w) : w_(w) {}
    // Leaves its own event, so asking for the device id would break the exact event lists expected
    // below, even in the test that has a saved session.
    std::string device_id() override {
        w_.act("device_id");
        return "dev-1";
    }
    // The returned lines end up in the log after the step's name, as the first test checks.
    Lines release_router_ports() override {
        w_.act("release");
        return {"Router port released (51820/UDP)."};
    }
    void forget_credentials() override { w_.act("forget_credentials"); }
    int forget_clients() override {
        w_.act("forget_clients");
        return 2;
    }

private:
    World& w_;
};

class FakeManager : public wireguard::BaseManager {
public:
    FakeManager(const Config& c, World& w) : BaseManager(c), w_(w) {}
    // Read at call time, so a test can change world.running after the fixture is built and before
    // run().
    bool is_running() override { return w_.running; }

protected:
    // Only this inner hook is faked, so the stop request still passes through BaseManager's own
    // code before the event is recorded.
    void _stop_tunnel() override { w_.act("stop_server"); }
    bool has_admin_rights() const override { return true; }

private:
    World& w_;
};

class Uninstall : public ::testing::Test {
protected:
    // config.ini naming the data folder; the backend is a port nobody listens on.
    Config config(const fs::path& data) const {
        return Config(tmp.write("config.ini", "[backend]\nbase_url = http://127.0.0.1:1\ntimeout = 5\n[agent]\ndata_dir = " +
                                                  data.string() + "\n"));
    }
    // The factories capture the fixture and store is a plain pointer to its member, so a Parts
    // object must not outlive the test.
    Parts parts() {
        Parts p;
        p.agent = [this](const Config&) { return std::make_unique<FakeAgent>(world); };
        p.manager = [this](const Config& c) { return std::make_unique<FakeManager>(c, world); };
        p.store = &store;
        return p;
    }
    int run(const fs::path& data) { return desinstalar(config(data), parts()); }

    // Must stay declared before data and host, whose initialisers use it: members are built in
    // declaration order.
    TempDir tmp;
    // The last folder name matters: this one is deleted by a run, while a folder called "data" is
    // kept.
    fs::path data = tmp / "x" / "Ovrin";
    World world;
    NoStore store;
    base::ScopedPlatform linux{"Linux"};
    ScopedHostPaths host{tmp / "root"};
    base::ScriptedRunner tools;  // systemctl for start at boot
    base::LogCapture log;

    void SetUp() override {
        fs::create_directories(tmp / "root/run/systemd/system");  // systemd is the init here
        tools.on({"systemctl"}, base::RunResult{0, "", "", false});
        tmp.write("x/Ovrin/agent.yaml", "device_token: t\nemail: ana@example.com\n");
    }
};

TEST_F(Uninstall, WithoutASessionEveryStepRunsInOrderAndTheFolderGoes) {
    EXPECT_EQ(run(data), 0);
    EXPECT_EQ(world.events, (std::vector<std::string>{"stop_server", "release", "forget_credentials", "forget_clients"}));
    for (const char* line : {
             "INFO desinstalar: hecho: parar el servidor",
             "INFO desinstalar: hecho: quitar el arranque con el sistema",
             "INFO desinstalar: soltar el puerto del router: Router port released (51820/UDP).",
             "INFO desinstalar: hecho: soltar el puerto del router",
             "INFO desinstalar: desvincular en Ovrin: no hay sesion guardada: el equipo sigue constando en Ovrin",
             "INFO desinstalar: hecho: desvincular en Ovrin",
             "INFO desinstalar: hecho: bajar el tunel al relay y borrar credenciales",
             "INFO desinstalar: hecho: borrar los clientes",
             "INFO desinstalar: hecho: borrar la sesion guardada",
             "INFO desinstalar: hecho: quitar el enlace de /etc/wireguard",
         })
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    // The whole argument list has to match, so a different order or an extra flag would not be
    // found.
    EXPECT_TRUE(std::find(tools.calls().begin(), tools.calls().end(),
                          std::vector<std::string>{"systemctl", "disable", "--now", "ovrin-agent.service"}) !=
                tools.calls().end());
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(Uninstall, AStoppedServerIsLeftAlone) {
    world.running = false;
    run(data);
    EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "stop_server"), 0);
    // The step is still logged as done when there was nothing to stop.
    EXPECT_TRUE(log.contains("INFO desinstalar: hecho: parar el servidor"));
}

TEST_F(Uninstall, AFailingStepNeverStopsTheOthers) {
    struct Case {
        const char* fails;
        const char* warning;
    } cases[] = {
        {"stop_server", "WARNING desinstalar: parar el servidor: boom"},
        {"release", "WARNING desinstalar: soltar el puerto del router: boom"},
        {"forget_credentials", "WARNING desinstalar: bajar el tunel al relay y borrar credenciales: boom"},
        {"forget_clients", "WARNING desinstalar: borrar los clientes: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fails);
        // Clears the events and the previous failure and sets running back to true, so each case
        // has exactly one failing call.
        world = {};
        world.fail[c.fails] = "boom";
        // The previous case deleted the folder; without a new one the last check of this loop
        // would pass with nothing to delete.
        fs::create_directories(data);
        EXPECT_EQ(run(data), 0);
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        // every part was still asked for its share
        EXPECT_EQ(world.events, (std::vector<std::string>{"stop_server", "release", "forget_credentials", "forget_clients"}));
        EXPECT_FALSE(fs::exists(data));
    }
}

TEST_F(Uninstall, PartsThatCannotBeBuilt) {
    Parts p = parts();
    // Here building the part fails, not a call on it. Each of the three steps that need the agent
    // must log its own warning, and the rest must still run.
    p.agent = [](const Config&) -> std::unique_ptr<AgentPart> { throw std::runtime_error("no agent here"); };
    p.manager = [](const Config&) -> std::unique_ptr<wireguard::BaseManager> {
        throw wireguard::WireGuardError("This operating system is not supported.");
    };
    EXPECT_EQ(desinstalar(config(data), p), 0);
    for (const char* line : {"WARNING desinstalar: parar el servidor: This operating system is not supported.",
                             "WARNING desinstalar: soltar el puerto del router: no agent here",
                             "INFO desinstalar: desvincular en Ovrin: no hay sesion guardada: el equipo sigue "
                             "constando en Ovrin",
                             "WARNING desinstalar: bajar el tunel al relay y borrar credenciales: no agent here",
                             "WARNING desinstalar: borrar los clientes: no agent here",
                             "INFO desinstalar: hecho: borrar la sesion guardada"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(Uninstall, ServiceUnreachableTheLocalCleanUpHappensAnyway) {
    fs::path kept = tmp / "data";  // not named ovrin: never deleted
    auth::session_store::save(kept, "ana@example.com", "refresh-1", store);
    ASSERT_TRUE(fs::exists(kept / "session.json"));
    EXPECT_EQ(run(kept), 0);
    // Only the start of the warning is compared, because the text after the colon depends on how
    // the connection fails.
    EXPECT_TRUE(log.contains("WARNING desinstalar: desvincular en Ovrin: ")) << log.text();
    EXPECT_FALSE(log.contains("equipo desvinculado de Ovrin"));
    EXPECT_EQ(world.events, (std::vector<std::string>{"stop_server", "release", "forget_credentials", "forget_clients"}));
    // The local session goes even though unlinking failed, while the folder that held it stays.
    EXPECT_FALSE(fs::exists(kept / "session.json"));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(Uninstall, OnlyTheManagersLinkLeavesEtcWireguard) {
    fs::path etc = tmp / "root" / "etc" / "wireguard";
    fs::create_directories(etc);
    tmp.write("x/Ovrin/wg-server.conf", "[Interface]\n");
    fs::create_symlink(data / "wg-server.conf", etc / "wg-server.conf");
    run(data);
    // symlink_status looks at the link itself. A plain exists() follows it, and with the data
    // folder deleted it would say false even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(etc / "wg-server.conf")));

    // Same name as the manager's link but a regular file, so it must survive a run.
    tmp.write("root/etc/wireguard/wg-server.conf", "[Interface]\n# somebody's own\n");
    run(data);
    EXPECT_TRUE(fs::is_regular_file(etc / "wg-server.conf"));

    // Not on other systems.
    fs::remove(etc / "wg-server.conf");
    fs::create_symlink(tmp / "elsewhere.conf", etc / "wg-server.conf");
    // Overrides the fixture's Linux for the rest of this test, so the link step must leave the
    // symlink in place.
    base::ScopedPlatform mac("Darwin");
    run(data);
    // is_symlink does not follow the link, which matters because elsewhere.conf is never created.
    EXPECT_TRUE(fs::is_symlink(etc / "wg-server.conf"));
}

TEST_F(Uninstall, AnInterfaceNameThatLeavesEtcWireguardRemovesNothing) {
    fs::create_directories(tmp / "root" / "etc" / "wireguard");
    fs::create_symlink("/run/resolv.conf", tmp / "root" / "etc" / "resolv.conf");
    // With ".conf" added, "../resolv" under etc/wireguard leads to etc/resolv.conf, the link made
    // above. The step must end in a warning and leave that link alone.
    Config c(tmp.write("config.ini", "[agent]\ndata_dir = " + data.string() + "\n[wireguard]\ninterface_name = ../resolv\n"));
    desinstalar(c, parts());
    EXPECT_TRUE(fs::is_symlink(tmp / "root" / "etc" / "resolv.conf"));
    EXPECT_TRUE(log.contains("WARNING desinstalar: quitar el enlace de /etc/wireguard: "));
}

}  // namespace
}  // namespace ovrin::shell::desinstalar
