/*
 * Checks the PiVPN backend without a real PiVPN: commands get scripted answers and files live in a
 * temporary folder. Each test builds a fresh Board, scripts the answers it needs, calls the
 * backend and compares return values, error texts or the recorded command lines. Adding a client
 * gets most attention, because its input travels through two files next to the client folder that
 * must be written before the command starts. Scripting has to come before the backend call, since
 * a command with no script counts as a tool that is not found.
 */
#include "tandrel/wireguard/pivpn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "lib/testutil.h"

using namespace ovrin;
using namespace ovrin::tandrel::wireguard;
using base::RunResult;
using ovrin::testing::read_file;
using ovrin::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A board: /home/<user>/configs as the client folder, PiVPN scripted; the
// agent runs as the board user unless `as_root`.
struct Board {
    // Declaration order matters: home is built from dir, configs from home, and the backend's
    // settings read configs, so backend has to stay below all three.
    TempDir dir;
    fs::path home = dir / "home";
    fs::path configs = home / "configs";
    base::ScriptedRunner runner;
    PiVPNBackend backend;

    explicit Board(bool as_root = false)
        : backend(tandrel::config::Settings(tandrel::config::ojson{
                      {"wireguard", {{"backend", "pivpn"}, {"interface", "wg9"}, {"configs_dir", configs.string()}}}}),
                  as_root) {
        fs::create_directories(configs);
    }

    // Keeps just the calls that begin with sudo pivpn. Calls made as root, which start with pivpn
    // itself, and wg show calls are left out; the size check protects the look at the second word.
    std::vector<std::vector<std::string>> pivpn_calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : runner.calls())
            if (c.size() >= 2 && c[0] == "sudo" && c[1] == "pivpn") out.push_back(c);
        return out;
    }
};

}  // namespace

TEST(PiVPNAdd, HandsNameAndDaysOverBeforePiVPNRuns) {
    struct Case {
        int days;
        std::string expires;
    };
    // With 0 days the expiry is expected to be the creation date itself, not an empty value.
    for (const Case& c : {Case{30, local_date(30)}, Case{0, local_date(0)}, Case{365, local_date(365)}}) {
        Board b;
        std::string name_seen, days_seen;
        // The files are read inside the handler, while the command is running. Reading them after
        // add_client returned would not show that they were there in time. If the handler never
        // ran, both strings would stay empty and the checks below would fail.
        b.runner.on({"sudo", "pivpn", "wg", "add"}, [&](const base::Command&) {
            name_seen = read_file(b.home / "name");
            days_seen = read_file(b.home / "days");
            return RunResult{0, "Done!\n", {}, false};
        });
        ClientRecord rec = b.backend.add_client("phone", c.days);
        EXPECT_EQ(name_seen, "phone\n");
        EXPECT_EQ(days_seen, std::to_string(c.days) + "\n");
        // Neither the name nor the days may appear as arguments; the two files are their only way
        // in.
        EXPECT_EQ(b.pivpn_calls(), (std::vector<std::vector<std::string>>{{"sudo", "pivpn", "wg", "add"}}));
        EXPECT_EQ(rec.name, "phone");
        EXPECT_EQ(rec.created, local_date(0));
        EXPECT_EQ(rec.expires, c.expires) << "days " << c.days;
        // The scripted command creates no conf file, so the path has to come from the folder and
        // the name alone, while key and address stay empty.
        EXPECT_EQ(rec.conf_path, b.configs / "phone.conf");
        EXPECT_EQ(rec.public_key, "");
        EXPECT_EQ(rec.address, "");
    }
}

// As root (the agents' units) PiVPN runs without sudo, which the units' sandbox
// would stop at its change of user; as the board user through sudo.
TEST(PiVPNCommands, SudoOnlyWhenNotRoot) {
    for (bool as_root : {false, true}) {
        Board b(as_root);
        std::vector<std::string> prefix = as_root ? std::vector<std::string>{"pivpn"}
                                                  : std::vector<std::string>{"sudo", "pivpn"};
        // Takes args by value, so putting the prefix in front changes a copy.
        auto line = [&](std::vector<std::string> args) {
            args.insert(args.begin(), prefix.begin(), prefix.end());
            return args;
        };
        b.runner.on(line({"wg", "add"}), RunResult{0, "", "", false});
        b.runner.on(line({"wg", "-r", "-y", "phone"}), RunResult{0, "", "", false});
        b.runner.on(line({"wg", "-c"}), RunResult{0, "table\n", "", false});
        b.runner.on(line({"wg", "-r", "-y", "ghost"}), RunResult{1, "::: 'ghost' does not exist\n", "", false});
        EXPECT_NO_THROW(b.backend.add_client("phone")) << as_root;
        EXPECT_TRUE(b.backend.remove_client("phone")) << as_root;
        EXPECT_EQ(b.backend.connected_clients(), "table\n") << as_root;
        // A try block instead of EXPECT_THROW, because the message is checked too. It holds the
        // full command line, the exit code in brackets and the output without its final newline.
        try {
            b.backend.remove_client("ghost");
            ADD_FAILURE() << "unknown client removed";
        } catch (const WireGuardError& e) {
            EXPECT_EQ(e.what(), base::join(line({"wg", "-r", "-y", "ghost"}), " ") +
                                    " fallo (1): ::: 'ghost' does not exist");
        }
        // Compares the whole record in order; pivpn_calls would drop the root form.
        EXPECT_EQ(b.runner.calls(), (std::vector<std::vector<std::string>>{line({"wg", "add"}),
                                                                           line({"wg", "-r", "-y", "phone"}),
                                                                           line({"wg", "-c"}),
                                                                           line({"wg", "-r", "-y", "ghost"})}));
    }
}

TEST(PiVPNAdd, FailuresCarryTheCommandItsCodeAndWhatItSaid) {
    struct Case {
        RunResult answer;
        std::string message;
    };
    // The error output wins when it has text, so "ignored" must not show up; when it is empty, the
    // standard output is quoted instead.
    const std::vector<Case> cases = {
        {{1, "ignored\n", "::: A client with this name already exists\n", false},
         "sudo pivpn wg add fallo (1): ::: A client with this name already exists"},
        {{2, "::: Name too long\n", "", false}, "sudo pivpn wg add fallo (2): ::: Name too long"},
    };
    for (const auto& c : cases) {
        Board b;
        b.runner.on({"sudo", "pivpn", "wg", "add"}, c.answer);
        try {
            b.backend.add_client("phone");
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const WireGuardError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(PiVPNAdd, UnwritableHandOverFileStopsBeforePiVPN) {
    Board b;
    // A folder at that path cannot be opened for writing, even by root, which changed permission
    // bits would not guarantee.
    fs::create_directories(b.home / "days");  // a folder where the days file belongs
    // PiVPN would answer with success here, so an empty call list can only mean that the backend
    // stopped first.
    b.runner.on({"sudo", "pivpn"}, RunResult{0, "", "", false});
    try {
        b.backend.add_client("phone");
        ADD_FAILURE() << "the add went on";
    } catch (const WireGuardError& e) {
        EXPECT_NE(std::string(e.what()).find((b.home / "days").string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(b.pivpn_calls().empty());
}

TEST(PiVPNNames, RefusedBeforeAnyFileOrCommand) {
    // The 65 letters are one over the limit, and 64 are accepted below. A leading dash is refused
    // because the name is an argument of the remove command, where it could be read as an option.
    const std::vector<std::string> bad = {"", ".", "..", "a b", "../etc", "a\\b", "-r", "--help", std::string(65, 'a'),
                                          "x;reboot"};
    for (const auto& name : bad) {
        Board b;
        b.runner.on({"sudo", "pivpn"}, RunResult{0, "", "", false});
        EXPECT_THROW(b.backend.add_client(name), WireGuardError) << name;
        EXPECT_THROW(b.backend.remove_client(name), WireGuardError) << name;
        EXPECT_FALSE(fs::exists(b.home / "name")) << name;
        EXPECT_TRUE(b.pivpn_calls().empty()) << name;
    }
    for (const auto& name : {"", ".", "..", "a/b", "a\\b"}) {
        Board b;
        EXPECT_THROW(b.backend.client_conf_path(name), WireGuardError) << name;
    }
    Board b;
    // This two-word script answers both longer commands below, the add and the remove.
    b.runner.on({"sudo", "pivpn"}, RunResult{0, "", "", false});
    EXPECT_NO_THROW(b.backend.add_client(std::string(64, 'a')));
    // Dashes, underscores and dots are fine inside a name, though a leading dash or a bare dot is
    // not.
    EXPECT_TRUE(b.backend.remove_client("a-b_c.d"));
}

TEST(PiVPNRemove, RunsPiVPNAndPassesItsRefusalOn) {
    Board b;
    b.runner.on({"sudo", "pivpn", "wg", "-r", "-y", "phone"}, RunResult{0, "::: Client phone removed\n", "", false});
    b.runner.on({"sudo", "pivpn", "wg", "-r", "-y", "ghost"},
                RunResult{1, "::: 'ghost' does not exist\n", "", false});
    EXPECT_TRUE(b.backend.remove_client("phone"));
    try {
        b.backend.remove_client("ghost");
        ADD_FAILURE() << "unknown client removed";
    } catch (const WireGuardError& e) {
        EXPECT_STREQ(e.what(), "sudo pivpn wg -r -y ghost fallo (1): ::: 'ghost' does not exist");
    }
}

TEST(PiVPNList, ConfFilesOfTheClientFolderSorted) {
    Board b;
    // Written in reverse of the expected order, so the result shows sorting. The text file fails
    // on its extension, and old.conf is skipped because it is a folder.
    b.dir.write("home/configs/phone.conf", "[Interface]\n");
    b.dir.write("home/configs/laptop.conf", "[Interface]\n");
    b.dir.write("home/configs/notes.txt", "");
    fs::create_directories(b.configs / "old.conf");
    EXPECT_EQ(b.backend.list_clients(), (std::vector<std::string>{"laptop", "phone"}));
    // A client folder that does not exist gives an empty list, not an exception.
    fs::remove_all(b.configs);
    EXPECT_TRUE(b.backend.list_clients().empty());
}

TEST(PiVPNState, ConnectedClientsIsPiVPNsTextAndRunningIsWgShow) {
    Board b;
    const std::string table = "::: Connected Clients List :::\nName  Remote IP\nphone 1.2.3.4:5\n";
    b.runner.on({"sudo", "pivpn", "wg", "-c"}, RunResult{0, table, "", false});
    EXPECT_EQ(b.backend.connected_clients(), table);
    // Scripting the same command again replaces its earlier answer. The error output is dropped
    // and the standard output still comes back.
    b.runner.on({"sudo", "pivpn", "wg", "-c"}, RunResult{1, "partial\n", "wg: not running\n", false});
    EXPECT_EQ(b.backend.connected_clients(), "partial\n") << "the exit code is not looked at";

    // Runs without sudo even as the board user, with the interface name taken from the settings.
    b.runner.on({"wg", "show", "wg9"}, RunResult{0, "interface: wg9\n", "", false});
    EXPECT_TRUE(b.backend.is_running());
    b.runner.on({"wg", "show", "wg9"}, RunResult{1, "", "Unable to access interface\n", false});
    EXPECT_FALSE(b.backend.is_running());

    // Forgets the earlier calls, so the final check covers just the next two methods, neither of
    // which may run a command.
    b.runner.clear_calls();
    EXPECT_TRUE(b.backend.conf_hace_pareja("nobody")) << "cannot check the pairing: keeps serving";
    EXPECT_EQ(b.backend.asegurar_rutas(), 0);
    EXPECT_TRUE(b.runner.calls().empty());
}

TEST(PiVPNState, MissingToolsAreNoCrash) {
    Board b;  // nothing scripted: every tool "not found"
    // Queries fall back to an empty text or false when the tool is absent, while an add has to
    // throw, as no client was made.
    EXPECT_EQ(b.backend.connected_clients(), "");
    EXPECT_FALSE(b.backend.is_running());
    EXPECT_THROW(b.backend.add_client("phone"), WireGuardError);
}
