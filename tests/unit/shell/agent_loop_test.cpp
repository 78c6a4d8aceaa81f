// The background agent's loop: rounds, run-lock hand-over, credentials, withdrawal,
// signals and exit statuses, with the services played by a recording stand-in
// and every pause replaced by one step of a script.
#include "shell/agent_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <deque>

#include "base/files.h"
#include "base/log.h"
#include "lib/testutil.h"
#include "shell/runlock.h"

namespace ovrin::shell::agent_service {
namespace {

using testing::TempDir;

// Services that only record what was asked of them.
class FakeAgent : public HeadlessAgent {
public:
    // The call list belongs to the test and is shared with the pause and autostart hooks, so a
    // single list shows the order of events across all of them.
    FakeAgent(const Config& c, std::vector<std::string>& calls, bool fail_start)
        : HeadlessAgent(c), calls_(calls), fail_start_(fail_start) {}
    ~FakeAgent() override = default;
    void start(const ojson& creds) override {
        // Recorded before the scripted failure, so a start that throws still appears in the list,
        // while running() stays false.
        calls_.push_back("start " + creds.value("device_token", ""));
        if (fail_start_) throw std::runtime_error("no channel token and no shared-key file");
        on_ = true;
    }
    void stop() override {
        // Recorded even when nothing is running, so the expected lists show each stop the loop
        // asks for, including repeated ones.
        calls_.push_back("stop");
        on_ = false;
    }
    bool running() const override { return on_; }

private:
    std::vector<std::string>& calls_;
    bool fail_start_;
    bool on_ = false;
};

class AgentLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ini = dir.write("config.ini", "[agent]\ndata_dir = " + (dir / "data").string() + "\n");
        write_creds("dt-1");
    }
    // The extra text is appended as raw YAML after the two fixed fields. The whole file is
    // replaced each time, so leaving extra out drops whatever an earlier call added.
    void write_creds(const std::string& token, const std::string& extra = "") {
        fs::create_directories(dir / "data");
        base::write_atomic(dir / "data/agent.yaml", "device_token: " + token + "\nemail: ana@example.com\n" + extra);
    }
    fs::path lock_file() const { return dir / "data/agent.lock"; }
    // The desktop application (another live process) takes the lock.
    void app_takes_lock() {
        // The parent's pid serves because that process is running during the test and is not the
        // test itself.
        base::write_atomic(lock_file(), "{\"pid\": " + std::to_string(::getppid()) + ", \"owner\": \"app\"}");
    }
    // Runs the agent; step i of the script runs during the i-th pause. When the
    // script is over the test has failed to end the loop: a stop signal ends it.
    int run_script(std::deque<std::function<void()>> script, bool fail_start = false) {
        Seams seams;
        seams.make_agent = [&](const Config& c) { return std::make_unique<FakeAgent>(c, calls, fail_start); };
        // The script is captured by value in a mutable lambda, so popping steps uses up the
        // lambda's own copy and the caller's list is untouched.
        seams.sleep = [&, script](double s) mutable {
            // The pause is noted before its step runs, so whatever the step causes comes after
            // "pause" in the list.
            pauses.push_back(s);
            calls.push_back("pause");
            if (script.empty() || pauses.size() > 50) {
                // raise() returns only after the handler has run, so the loop finds the request as
                // soon as this pause ends. It depends on run() having its handler installed by
                // now; with the default action the signal would kill the test program.
                std::raise(SIGTERM);
                return;
            }
            auto step = script.front();
            script.pop_front();
            step();
        };
        seams.disable_autostart = [&] { calls.push_back("disable"); };
        // The ini is read here and not in SetUp, so a test may rewrite it before calling.
        return run(Config(ini), seams);
    }
    bool logged(const std::string& text) const { return capture.contains(text); }

    TempDir dir;
    fs::path ini;
    base::LogCapture capture;
    std::vector<std::string> calls;
    std::vector<double> pauses;
};

using Calls = std::vector<std::string>;

// Status 2 means there is nothing to serve with. It must come before any start or pause, which the
// empty call list shows.
TEST_F(AgentLoop, WithoutCredentialsEndsWithTwo) {
    fs::remove(dir / "data/agent.yaml");
    EXPECT_EQ(run_script({}), 2);
    EXPECT_TRUE(logged("ERROR agent_service: No hay credenciales guardadas: abre la app e inicia sesion una vez."));
    EXPECT_TRUE(calls.empty());
    write_creds("");  // a token that is empty counts as none
    EXPECT_EQ(run_script({}), 2);
}

// Step one hands the lock to the application, so the services stop. The agent then waits through
// steps two and three, and starts again once the lock file is gone. Step four removes the
// credentials, which counts as signing out and ends the loop with 0.
TEST_F(AgentLoop, YieldsToTheApplicationAndServesAgainWhenReleased) {
    int code = run_script({
        [&] { EXPECT_TRUE(fs::exists(lock_file())) << "serving holds the lock"; app_takes_lock(); },
        [&] {},  // waiting while the application serves
        [&] { fs::remove(lock_file()); },
        [&] { fs::remove(dir / "data/agent.yaml"); },
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (Calls{"start dt-1", "pause", "stop", "pause", "pause", "start dt-1", "pause", "stop"}));
    // The length of each pause depends on the state it is made in: the serving interval in the
    // first and last, the lock interval in the two between.
    EXPECT_EQ(pauses, (std::vector<double>{SERVING_CHECK, WAIT_FOR_LOCK, WAIT_FOR_LOCK, SERVING_CHECK}));
    EXPECT_TRUE(logged("INFO agent_service: Agente de Ovrin Server en marcha (sin interfaz)."));
    EXPECT_TRUE(logged("La aplicacion ha tomado el relevo; se paran los servicios."));
    EXPECT_TRUE(logged("Se ha cerrado la sesion en este equipo: el agente se retira."));
    EXPECT_TRUE(logged("INFO agent_service: Agente detenido."));
    EXPECT_FALSE(fs::exists(lock_file())) << "released at the end";
}

// Nothing is ever started, yet signing out must be noticed while waiting for the lock too. The
// closing stop is still made, and the lock file must stay byte for byte the same because its owner
// is another process.
TEST_F(AgentLoop, ApplicationHoldingTheLockAtStartKeepsTheAgentWaiting) {
    app_takes_lock();
    std::string before = testing::read_file(lock_file());
    int code = run_script({[] {}, [&] { fs::remove(dir / "data/agent.yaml"); }});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (Calls{"pause", "pause", "stop"}));
    EXPECT_EQ(pauses, (std::vector<double>{WAIT_FOR_LOCK, WAIT_FOR_LOCK}));
    EXPECT_EQ(testing::read_file(lock_file()), before) << "the application's lock is left alone";
}

// The first step changes only the client list and still causes a restart, so comparing tokens
// alone would not be enough. The second writes identical content and causes none. The third cannot
// be parsed: the agent logs a warning and keeps serving with what it has, since treating it as a
// sign-out would end the service halfway through a write.
TEST_F(AgentLoop, CredentialsComparedAsAWhole) {
    int code = run_script({
        [&] { write_creds("dt-1", "clients:\n- phone\n"); },         // same token, new client list
        [&] { write_creds("dt-1", "clients:\n- phone\n"); },         // unchanged
        [&] { base::write_atomic(dir / "data/agent.yaml", "device_token: [dt\n"); },  // half-written
        [&] { fs::remove(dir / "data/agent.yaml"); },
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (Calls{"start dt-1", "pause", "stop", "start dt-1", "pause", "pause", "pause", "stop"}));
    EXPECT_TRUE(logged("Han cambiado las credenciales: se arranca con las nuevas."));
    EXPECT_TRUE(logged("WARNING agent_service: no se pudieron leer las credenciales: "));
}

TEST_F(AgentLoop, WithdrawalStopsReleasesAndTurnsStartAtBootOff) {
    // A borrowed pointer: run() owns the agent, so it may be used only from hooks called while
    // run() is active.
    HeadlessAgent* agent = nullptr;
    Seams seams;
    seams.make_agent = [&](const Config& c) {
        auto a = std::make_unique<FakeAgent>(c, calls, false);
        agent = a.get();
        return a;
    };
    seams.sleep = [&](double) {
        calls.push_back("pause");
        agent->set_withdrawn();  // two 4003 closes seen by the channels
    };
    seams.disable_autostart = [&] {
        // Checked inside the hook because by the time run() returns the lock is gone in either
        // order.
        EXPECT_FALSE(fs::exists(lock_file())) << "the lock goes before start at boot is turned off";
        calls.push_back("disable");
    };
    EXPECT_EQ(run(Config(ini), seams), 0);
    // The first stop belongs to the withdrawal and the last to the normal way out, so stop() has
    // to tolerate a second call.
    EXPECT_EQ(calls, (Calls{"start dt-1", "pause", "stop", "disable", "stop"}));
    EXPECT_TRUE(logged("WARNING agent_service: Ovrin dice que este equipo ya no es el servidor de la cuenta: el "
                       "agente se para y deja de arrancar con el sistema."));
    EXPECT_TRUE(logged("Agente detenido."));
}

// The signal only asks for the end. The pause under way finishes, as "still pausing" shows, and
// only then are the services stopped and the lock released.
TEST_F(AgentLoop, TerminationSignalEndsAfterThePause) {
    int code = run_script({[&] {
        std::raise(SIGTERM);
        calls.push_back("still pausing");
    }});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls, (Calls{"start dt-1", "pause", "still pausing", "stop"}));
    EXPECT_FALSE(fs::exists(lock_file()));
    // std::signal returns the handler it replaces, so this reads the current one. SIG_DFL means
    // run() has put the default back.
    auto previous = std::signal(SIGTERM, SIG_DFL);
    EXPECT_EQ(previous, SIG_DFL) << "the handler does not outlive the agent";
}

// A start that throws gives status 1 without any pause or retry. The cleanup is still done, so the
// lock does not stay behind, but the message for a regular end must not be logged.
TEST_F(AgentLoop, ErrorWhileStartingEndsWithOne) {
    EXPECT_EQ(run_script({}, /*fail_start=*/true), 1);
    EXPECT_EQ(calls, (Calls{"start dt-1", "stop"}));
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_TRUE(logged("no channel token and no shared-key file"));
    EXPECT_FALSE(logged("Agente detenido."));
}

// The application holds the lock first, so the first pause uses wait_for_lock. After the release
// the agent serves, and the second uses serving_check. The values are only recorded; no time
// passes.
TEST_F(AgentLoop, PausesComeFromTheConfiguration) {
    ini = dir.write("config.ini", "[agent]\ndata_dir = " + (dir / "data").string() +
                                      "\nwait_for_lock = 0.3\nserving_check = 0.1\n");
    app_takes_lock();
    run_script({[&] { fs::remove(lock_file()); }, [&] { fs::remove(dir / "data/agent.yaml"); }});
    EXPECT_EQ(pauses, (std::vector<double>{0.3, 0.1}));
}

}  // namespace
}  // namespace ovrin::shell::agent_service
