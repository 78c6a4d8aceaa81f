// The agent controller with its outside world replaced (see fixture.h): the
// lines and files of a start, the status record, client rows, credentials and
// leaving, the hooks the services call, and the network re-check.
#include "lib/agent_probe.h"
#include "unit/integration/fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "integration/agent_texts.h"
#include "shell/runlock.h"
#include "tandrel/settings/yaml_data.h"

namespace ovrin::testing {
namespace {

using integration::AgentError;
using integration::ClientRow;
using Lines = std::vector<std::string>;
namespace ws = tandrel::websocket;

// The test that compares agent.yaml's keys in sequence relies on this read keeping the order in
// which they were written.
ojson read_yaml(const fs::path& p) { return tandrel::yaml::read_file(p); }

bool has_line(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The relay watch checks on its own thread (the first time at start): waits
// until it has completed `n` checks.
bool checks_done(const integration::AgentController& a, std::size_t n) {
    // The deadline only bounds a failing run; a normal one returns at the first poll that sees
    // enough checks. The watch is tested before its count is read, because there may be none yet.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        auto watch = a.relay_watch();
        if (watch && watch->checks() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Needs a started controller: unlike checks_done(), it uses the watch without testing that there
// is one.
std::size_t checks(const integration::AgentController& a) { return a.relay_watch()->checks(); }

// ---- start and stop ---------------------------------------------------------

TEST_F(ControllerTest, DirectStartGivesItsLinesInOrderAndWritesTheAgentFiles) {
    auto& a = make();
    // start() returns its lines instead of queueing them, so the comparison below fixes both their
    // wording and their order: port file, firewall, UPnP, connection, then the mode in use.
    Lines lines = a.start(record());
    fs::path port_file = data() / "UPNP_conf.yaml";
    // No path in the user's lines (it goes to the program log).
    EXPECT_EQ(lines, (Lines{"Router ports saved.", "Port 51820/udp opened in the firewall (ufw).",
                            "UPnP running: the router port is renewed every 120 s.",
                            "Connecting to 127.0.0.1:9…",
                            "Direct connection: clients come in through your router's port."}));

    EXPECT_EQ(read_yaml(port_file), record()["upnp_config"]);
    // agent.yaml: the background agent's identity, non-ASCII as it is, owner-only.
    std::string creds = read_file(data() / "agent.yaml");
    // Position 0 means the file begins with this key, with no heading or comment before it.
    EXPECT_EQ(creds.find("device_token"), 0u);
    EXPECT_NE(creds.find("Casa de Ñandú"), std::string::npos) << creds;
    EXPECT_EQ(file_mode(data() / "agent.yaml"), 0600u);
    ojson saved = read_yaml(data() / "agent.yaml");
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved.items()) keys.push_back(k);
    // The order counts as well as the names. The clients key is written even when the record
    // brings no list; its value is then an empty list.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_token", "email", "ws_token", "vpn_name", "vpn_port", "clients"}));
    EXPECT_EQ(saved["ws_token"], "wst-1");
    EXPECT_EQ(saved["vpn_port"], 51820);

    // A second lock object on the same folder and name is used here just to read who holds the
    // lock. It must show this process, since the controller took the lock inside start().
    shell::RunLock other(data(), shell::SERVICE);
    ojson holder = other.holder();
    EXPECT_EQ(holder["owner"], "app");
    EXPECT_EQ(holder["pid"], static_cast<long long>(::getpid()));
    EXPECT_TRUE(a.running());

    // Stopping gives the lock back and ends the port renewal, but keeps the identity file.
    // Deleting that is the work of forget_credentials().
    a.stop();
    EXPECT_FALSE(a.running());
    EXPECT_FALSE(fs::exists(data() / "agent.lock"));
    EXPECT_TRUE(fs::exists(data() / "agent.yaml")) << "stop deletes nothing";
    auto st = a.status();
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.upnp.has_value());
    EXPECT_EQ(st.mode, "direct") << "no coordinator once stopped";
}

TEST_F(ControllerTest, StartTakesTheLockFromALiveBackgroundAgent) {
    // The background agent (another live process) serves.
    base::write_atomic(data() / "agent.lock", "{\"pid\": " + std::to_string(::getppid()) + ", \"owner\": \"service\"}");
    auto& a = make();
    a.start(record());
    // The parent process is alive and is not this one, so the lock written above cannot pass for a
    // leftover of a dead process. start() has to take it from a live holder, and stop() must then
    // remove it as its own.
    EXPECT_EQ(shell::RunLock(data()).holder()["owner"], "app");
    a.stop();
    EXPECT_FALSE(fs::exists(data() / "agent.lock"));
}

TEST_F(ControllerTest, StartWithoutAPortListFails) {
    for (const ojson& ports : {ojson(), ojson(""), ojson::array(), ojson::object()}) {
        ojson rec = record();
        // The null entry stands for a record without the key. The other three keep the key with an
        // empty text, list or map, and all four must give the same error.
        if (ports.is_null()) rec.erase("upnp_config");
        else rec["upnp_config"] = ports;
        auto& a = make();
        try {
            a.start(rec);
            ADD_FAILURE() << "started with upnp_config " << ports.dump();
        } catch (const AgentError& e) {
            EXPECT_EQ(std::string(e.what()), "Ovrin sent no router port list for this machine.");
        }
        // A start that throws must not leave the controller half started: it still counts as not
        // running.
        EXPECT_FALSE(a.running());
    }
}

TEST_F(ControllerTest, APortListGivenAsTextIsWrittenUnchanged) {
    auto& a = make();
    // The comment and spacing are there on purpose. Parsing this text and writing it again would
    // lose them, so the byte comparison shows that a text is stored as it came.
    std::string text = "- Name: VPN   # puerto del servidor\n  Protocol: UDP\n  ExternalPort: 51820\n";
    fs::path written = a.write_upnp_yaml(text);
    EXPECT_EQ(read_file(written), text);
}

TEST_F(ControllerTest, OnAMachineWithItsOwnPublicAddressNoUpnpServiceRuns) {
    on_host = true;
    auto& a = make();
    Lines lines = a.start(record());
    EXPECT_TRUE(has_line(lines, "This machine has a public IP: no router ports need opening."));
    EXPECT_FALSE(has_line(lines, "UPnP running: the router port is renewed every 120 s."));
    auto st = a.status();
    EXPECT_TRUE(st.no_nat);
    // Without a router in between, a missing UPnP service is the normal state: there is neither a
    // service record nor an error, and no_nat tells the two situations apart.
    EXPECT_FALSE(st.upnp.has_value());
    EXPECT_FALSE(st.upnp_error.has_value());
}

TEST_F(ControllerTest, AFirewallThatFailsIsReportedAndTheStartGoesOn) {
    firewall_error = "ufw: command failed";
    auto& a = make();
    Lines lines = a.start(record());
    // The firewall's line is the second one, after the port file's. The size is asserted first so
    // that a short list fails the test instead of being read past its end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Could not check the firewall: ufw: command failed");
    EXPECT_TRUE(a.running());
}

TEST_F(ControllerTest, TheAccountsListRebuildsTheClients) {
    struct Case {
        const char* name;
        // No value leaves the record without a list of its own, which keeps the local clients. An
        // empty list is different: it removes them all.
        std::optional<ojson> clients;
        std::vector<std::string> with_file;  // old clients whose file is on disk (and pairs)
        std::vector<std::string> after;
        const char* new_keys;  // the line telling which clients got new keys, or none
        ojson saved;
    };
    // In the case of a client without its file, old-2 has its file and is kept, while old-1 is
    // removed and made again. The backend then lists old-2, old-1, new, and old-1 needs a line
    // about its new keys; new gets none, as no device has used it yet. agent.yaml holds the same
    // names sorted: new, old-1, old-2.
    const Case cases[] = {
        {"no list", std::nullopt, {}, {"old-1", "old-2"}, nullptr, ojson::array()},
        // Deleted and brand-new clients have no device to tell.
        {"empty list", ojson::array(), {}, {}, nullptr, ojson::array()},
        {"two new clients", ojson::array({"tablet", "phone"}), {}, {"tablet", "phone"}, nullptr,
         ojson::array({"phone", "tablet"})},
        {"intact clients kept", ojson::array({"old-1", "old-2"}), {"old-1", "old-2"}, {"old-1", "old-2"}, nullptr,
         ojson::array({"old-1", "old-2"})},
        {"a client without its file", ojson::array({"old-1", "old-2", "new"}), {"old-2"}, {"old-2", "old-1", "new"},
         "New keys for old-1: import their configurations again on those devices.",
         ojson::array({"new", "old-1", "old-2"})},
        // What is not a list is no list at all, never its letters or keys.
        {"a text", ojson("phone"), {}, {"old-1", "old-2"}, nullptr, ojson::array()},
        {"a map", ojson{{"a", 1}}, {}, {"old-1", "old-2"}, nullptr, ojson::array()},
        {"names that are not texts", ojson::array({"phone", 7, ojson::object()}), {}, {"phone"}, nullptr,
         ojson::array({"phone"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same two old clients and an empty folder, because the case
        // before has changed both.
        backend->names = {"old-1", "old-2"};
        fs::remove_all(data() / "clients");
        fs::create_directories(data() / "clients");
        // A client counts as intact when its file exists; this one line of content is enough. The
        // temporary stream closes at the end of the statement, so the file is on disk before
        // start() looks for it.
        for (const auto& n : c.with_file) std::ofstream(backend->client_conf_path(n)) << "[Interface]\n";
        ojson rec = record();
        if (c.clients) rec["clients"] = *c.clients;
        auto& a = make();
        Lines lines = a.start(rec);
        EXPECT_EQ(backend->list_clients(), c.after);
        // Holds in every case: where old-2 is in the account's list it has its file, and elsewhere
        // it is either deleted or left alone.
        EXPECT_FALSE(has_line(lines, "New keys for old-2: import their configurations again on those devices."));
        if (c.new_keys) EXPECT_TRUE(has_line(lines, c.new_keys));
        else EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("New keys for", 0) == 0;
        }));
        // agent.yaml holds the account's list, not the backend's. With no usable list the backend
        // still has old-1 and old-2, yet the saved list is empty.
        EXPECT_EQ(read_yaml(data() / "agent.yaml")["clients"], c.saved);
        a.stop();
    }
}

// Quitting or signing out while a start rebuilds a long list (each client
// slow, as on a network that never answers) waits for the client in progress,
// not for the whole list; the next start makes the clients it did not reach.
TEST_F(ControllerTest, StopEndsALongRebuildBetweenTwoClients) {
    ojson names = ojson::array();
    std::vector<std::string> all;
    for (int i = 0; i < 200; ++i) {
        all.push_back("c" + std::to_string(i));
        names.push_back(all.back());
    }
    // Atomic because the hook counts on the starting thread while this one polls the value.
    std::atomic<int> adds{0};
    backend->before_add = [&](const std::string&) {
        ++adds;
        // 200 clients at 20 ms each take at least 4 s, so a stop right after the first one comes
        // long before the end of the list.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    ojson rec = record();
    rec["clients"] = names;
    auto& a = make();
    Lines lines;
    std::thread starting([&] { lines = a.start(rec); });
    // Stopping before the first client is under way would prove nothing, so this waits until the
    // hook has run once.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); adds.load() == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the rebuild never began";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a.stop();
    // Read after stop() returns but before the join, to catch a rebuild that goes on behind a
    // finished stop(). The same list is compared again after the join.
    const auto made = backend->list_clients();
    // lines is assigned on the other thread, so it may be read only after this join.
    starting.join();
    EXPECT_LT(made.size(), all.size()) << "stop waited for the whole rebuild";
    EXPECT_FALSE(a.running());
    EXPECT_EQ(made, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(made.size())))
        << "the clients made are the first of the list, each once";
    EXPECT_EQ(backend->list_clients(), made) << "nothing added once stop returned";
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("New keys"); }));

    // Without the hook the second start runs at full speed. It keeps the clients already made and
    // adds the rest, so the backend ends with the full list in its original order.
    backend->before_add = nullptr;
    a.start(rec);
    EXPECT_EQ(backend->list_clients(), all);
    EXPECT_EQ(read_yaml(data() / "agent.yaml")["clients"].size(), all.size());
    a.stop();
}

TEST_F(ControllerTest, BackendValuesOfTheWrongTypeAreNeverSaved) {
    // Each value is of the wrong type or, for the port, outside its range: 1e30 is a number but no
    // port, and neither is 0. None of them stops the start; they only keep agent.yaml from being
    // written.
    const std::pair<const char*, ojson> refused[] = {
        {"vpn_port", "51820; touch /tmp/x"}, {"vpn_port", ojson::array({51820})}, {"vpn_port", 1e30},
        {"vpn_port", 0}, {"ws_token", ojson::array({"w"})}, {"ws_token", ojson::object()},
    };
    for (const auto& [key, value] : refused) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        // The file is removed first, so its absence below can be put down to this start alone.
        fs::remove(data() / "agent.yaml");
        ojson rec = record();
        rec[key] = value;
        auto& a = make();
        a.start(rec);
        EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
        a.stop();
    }
    // A missing port is treated differently from a wrong one: the file is written with null in its
    // place. The name is more lenient still, as a value of the wrong type also becomes null.
    ojson rec = record();
    rec.erase("vpn_port");
    rec["vpn_name"] = ojson::array({"Casa"});  // a name that is no text is no name
    auto& a = make();
    a.start(rec);
    EXPECT_TRUE(read_yaml(data() / "agent.yaml")["vpn_port"].is_null());
    EXPECT_TRUE(read_yaml(data() / "agent.yaml")["vpn_name"].is_null());
    a.stop();
}

// ---- the status record --------------------------------------------------------

TEST_F(ControllerTest, StatusWithNothingRunning) {
    auto& a = make();
    // The whole record is compared, so this also fixes which keys are left out while they have no
    // value, such as the public address and the relay's name. The link is read even with nothing
    // running.
    ojson st = a.status().to_json();
    EXPECT_EQ(st, (ojson{{"running", false},
                         {"mode", "direct"},
                         {"no_nat", false},
                         {"link", {{"interface", "eth0"}, {"kind", "ethernet"}}},
                         {"relay_online", false},
                         {"relay_available", false},
                         {"plan_no_relay", false},
                         {"plan_known", false},
                         {"status_connected", false},
                         {"commands_connected", false},
                         {"connected_users", ojson::array()},
                         {"commands", ojson::array()}}));
}

TEST_F(ControllerTest, StatusReadsTheChannelsAndTheLastStatusMessage) {
    auto& a = make();
    a.start(record());
    ASSERT_EQ(contexts.size(), 1u);
    auto& ctx = *contexts[0];
    // Before the first status message: no message keys, no clients.
    auto before = a.status();
    EXPECT_TRUE(before.running);
    EXPECT_FALSE(before.status_connected);
    EXPECT_FALSE(before.public_ip.has_value());
    EXPECT_EQ(before.connected_users, ojson::array());
    EXPECT_TRUE(before.plan_known);
    // The plan is known as soon as the start is done, before any message arrives on the channels.
    EXPECT_EQ(before.plan_name, "pro");
    EXPECT_TRUE(before.relay_available);

    ojson users = ojson::array({{{"Name", "phone"}, {"connected", true}}});
    // Plays the part of the channels: it changes their shared state through update(), and the next
    // status() must show it without a new start. last_status is a pointer to a constant record, so
    // a new message replaces the whole record and does not edit the old one.
    ctx.update([&](ws::ChannelState& channels) {
        channels.status_connected = true;
        channels.commands_connected = true;
        channels.commands = {{"add", "phone", "OK"}};
        channels.last_status = std::make_shared<const ojson>(
            ojson{{"public_ip", "11.0.0.2"},
                  {"local_ip", "192.168.1.20"},
                  {"upnp", {{"classification", "public_ip_on_router"}}},
                  {"connected_users", users}});
    });
    auto st = a.status();
    EXPECT_TRUE(st.status_connected);
    EXPECT_TRUE(st.commands_connected);
    EXPECT_EQ(st.public_ip, "11.0.0.2");
    EXPECT_EQ(st.local_ip, "192.168.1.20");
    // Comes from the classification nested under the message's upnp key, not from a key of its own
    // at the top.
    EXPECT_EQ(st.upnp_diagnose, "public_ip_on_router");
    EXPECT_EQ(st.connected_users, users);
    EXPECT_EQ(st.commands.size(), 1u);
}

TEST_F(ControllerTest, TheLinkIsReadAtMostOncePerMinute) {
    auto& a = make();
    a.status();
    // The clock is the fixture's, so no real time passes. At 59 s the first reading still serves;
    // one second later, at exactly 60 s, it has expired and the count goes to 2.
    clock += std::chrono::seconds(59);
    a.status();
    EXPECT_EQ(link_reads, 1);
    clock += std::chrono::seconds(1);
    EXPECT_EQ(a.status().link["interface"], "eth0");
    EXPECT_EQ(link_reads, 2);

    // A failed reading is cached as an empty record too.
    link_fails = true;
    clock += std::chrono::seconds(60);
    EXPECT_EQ(a.link_info(), ojson::object());
    EXPECT_EQ(a.link_info(), ojson::object());
    // Two calls, one more reading: the failure is kept for a minute like a success, so a broken
    // reading is not repeated at each refresh.
    EXPECT_EQ(link_reads, 3);

    // The network re-check reads it again.
    link_fails = false;
    // The clock has not moved since the failed reading, so only the re-check itself can have
    // dropped the cached record and brought the count to 4.
    a.recheck_network();
    EXPECT_EQ(a.link_info()["interface"], "eth0");
    EXPECT_EQ(link_reads, 4);
}

// ---- client rows --------------------------------------------------------------

TEST_F(ControllerTest, ClientRowsFollowTheBackendsOrderAndItsStateRecords) {
    backend->names = {"tablet", "phone", "laptop"};
    // The records come in another order than the names and leave laptop out, so rows have to be
    // matched by name and not by position.
    backend->states = ojson::array({
        {{"Name", "phone"}, {"connected", true}, {"Last Seen", "2026-12-20 10:00"}, {"Virtual IP", "10.8.0.3"}},
        {{"Name", "tablet"}, {"connected", false}, {"Last Seen", "never"}, {"Virtual IP", "10.8.0.2"}},
    });
    // Once a start has rebuilt the clients, every local client has a row.
    auto& a = make();
    a.start(record());
    // The rows follow the names' order. laptop has no state record, so it shows as not connected,
    // with dashes for the time and the address.
    EXPECT_EQ(a.clients(), (std::vector<ClientRow>{{"tablet", false, "never", "10.8.0.2"},
                                                   {"phone", true, "2026-12-20 10:00", "10.8.0.3"},
                                                   {"laptop", false, "-", "-"}}));

    // Losing the states costs only the details: the rows stay, filled with dashes. Losing the list
    // itself, below, is passed on as an exception, because an empty result would look like a
    // machine without clients.
    backend->fail_states = true;
    EXPECT_EQ(a.clients().at(1), (ClientRow{"phone", false, "-", "-"}));

    backend->fail_list = true;
    EXPECT_THROW(a.clients(), wg::WireGuardError);
}

TEST_F(ControllerTest, ClientsMadeWhileServingAreRememberedInAgentYaml) {
    ojson rec = record();
    rec["clients"] = ojson::array({"phone"});
    auto& a = make();
    a.start(rec);
    EXPECT_EQ(read_yaml(data() / "agent.yaml")["clients"], ojson::array({"phone"}));
    // Added straight to the backend, so the controller is not told and has to notice the new name
    // by itself.
    backend->add_client("laptop", 365);  // created from the web while the app runs
    // Called for its side effect: while serving, reading the rows also compares the names with
    // those remembered and writes agent.yaml again when there is a new one. The rows themselves
    // are not needed here.
    a.clients();
    EXPECT_EQ(read_yaml(data() / "agent.yaml")["clients"], ojson::array({"laptop", "phone"}));
    EXPECT_EQ(a.account_clients(), (std::set<std::string>{"laptop", "phone"}));
}

// ---- leaving ----------------------------------------------------------------------

TEST_F(ControllerTest, ForgettingCredentialsBringsTheRelayDownAndDeletesTheIdentity) {
    for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf"})
        base::write_atomic(data() / f, "x: 1\n");
    // The tunnel is marked as up beforehand, so that leaving has something to bring down; the
    // fixture records the call that is counted below.
    tunnels.up.insert("wg-relay");
    auto& a = make();
    a.forget_credentials();
    EXPECT_EQ(tunnels.count("down wg-relay"), 1u);
    for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf"})
        EXPECT_FALSE(fs::exists(data() / f)) << f;
    EXPECT_EQ(a.account_clients(), std::set<std::string>{});
    a.forget_credentials();  // nothing left to delete: no error
}

// Leaving runs on a worker while the window keeps refreshing its client rows.
TEST_F(ControllerTest, ClientRowsReadAfterForgettingDoNotBringAgentYamlBack) {
    backend->names = {"phone"};
    auto& a = make();
    a.start(record());
    a.stop();
    a.forget_credentials();
    backend->add_client("laptop", 365);
    // In the serving test above, this same call saves a new client to agent.yaml. After
    // forget_credentials() it must not, or a refresh of the window would bring back the file that
    // leaving has just deleted.
    a.clients();
    EXPECT_FALSE(fs::exists(data() / "agent.yaml"));
}

TEST_F(ControllerTest, ForgettingClientsRemovesEachOneAndCountsThem) {
    backend->names = {"a", "b", "c"};
    backend->fail_remove = {"b"};
    auto& a = make();
    // b cannot be removed, so the count is 2 and b stays in the backend. The loop goes on past it
    // to c, and the remembered account list is emptied all the same.
    EXPECT_EQ(a.forget_clients(), 2);
    EXPECT_EQ(backend->names, std::vector<std::string>{"b"});
    EXPECT_EQ(a.account_clients(), std::set<std::string>{});
    // When the clients cannot even be listed, the result is 0 and no exception, so the caller can
    // go on with leaving.
    backend->fail_list = true;
    EXPECT_EQ(a.forget_clients(), 0);
}

TEST_F(ControllerTest, AClientsConfigurationForItsQrCode) {
    const std::string conf = "[Interface]\nPrivateKey = SECRETSECRETSECRETSECRETSECRETSECRETSECRET4=\n";
    backend->names = {"phone", "laptop"};
    fs::create_directories(data() / "clients");
    base::write_secret(data() / "clients" / "phone.conf", conf);
    // Set up before the first call, so that the check at the end covers the good reading and all
    // the refused ones.
    base::LogCapture log;
    auto& a = make();
    EXPECT_EQ(a.client_config("phone"), conf);
    // A name has to be in the backend's list before its file is looked for. That is why ../phone
    // gets the same answer as an unknown name, while laptop, which is listed, gets the message
    // about its file.
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"tablet", "There is no client named tablet on this machine."},
        {"../phone", "There is no client named ../phone on this machine."},
        {"laptop", "The client laptop has no configuration file on this machine."},
    };
    for (const auto& c : cases) {
        try {
            a.client_config(c.name);
            ADD_FAILURE() << c.name;
        } catch (const AgentError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    backend->fail_list = true;
    // phone's file is still there, but without the list its name cannot be confirmed. The
    // backend's failure reaches the caller as AgentError, where clients() lets the WireGuardError
    // through.
    EXPECT_THROW(a.client_config("phone"), AgentError);
    EXPECT_FALSE(log.contains("SECRET"));
}

TEST_F(ControllerTest, ReleasingRouterPorts) {
    auto& a = make();
    EXPECT_EQ(a.release_router_ports(), Lines{});
    EXPECT_TRUE(released_from.empty()) << "no port file: the router is not looked for";

    // The port file is what tells the controller there may be something to release, so it has to
    // exist before the fixture's router answers count.
    a.write_upnp_yaml(record()["upnp_config"]);
    release.router = true;
    release.released = {"VPN UDP/51820", "SSH TCP/22"};
    release.kept = {"Web TCP/80 -> 192.168.1.9"};
    // Only the released ports are in the user's line. The kept one, which points to another
    // machine, goes to the log.
    EXPECT_EQ(a.release_router_ports(), Lines{"Ports released on the router: VPN UDP/51820, SSH TCP/22."});
    EXPECT_TRUE(capture.contains("Web TCP/80 -> 192.168.1.9"));

    // With nothing released there is nothing to tell, even though a router answered. A release
    // that throws looks the same to the caller: no lines and no exception.
    release.released.clear();
    EXPECT_EQ(a.release_router_ports(), Lines{});
    release_throws = true;
    EXPECT_EQ(a.release_router_ports(), Lines{});
}

// ---- hooks --------------------------------------------------------------------

TEST_F(ControllerTest, OrdersArrivingWithoutACoordinatorAreIgnored) {
    auto& a = make();
    // The probe calls the hooks directly. No start has run, so there is no coordinator to take an
    // order, and each call must return without queueing a line.
    integration::AgentControllerProbe::relay_order(a, {{"action", "disable"}});
    integration::AgentControllerProbe::plan_order(a, {{"plan", {{"name", "free"}, {"relay", false}}}});
    integration::AgentControllerProbe::upnp_change(a, tandrel::upnp::ApplyResult{});
    EXPECT_TRUE(a.relay_lines().empty());
    EXPECT_EQ(a.connection_summary(), Lines{});
    EXPECT_EQ(a.pause_serving(), Lines{});
}

TEST_F(ControllerTest, PlanAndRelayOrdersTellTheWindowTheMode) {
    tunnels.handshake = {{"online", true}};
    auto& a = make();
    a.start(record());
    // The watch's first check may run before, between or after the orders:
    // it never tells the window again what an order has told it.
    integration::AgentControllerProbe::plan_order(a, {{"plan", {{"relay", true}}}});
    // The order above names no plan, so nothing stands between the colon and the full stop.
    // drain() also empties the queue, so each later comparison sees only what came after it.
    EXPECT_EQ(a.relay_lines().drain(),
              (Lines{"Your plan has changed: .", "Direct connection: clients come in through your router's port."}));

    ojson relay = {{"endpoint", "11.0.0.10:51999"}, {"public_key", "cmVsYXkta2V5LXJlbGF5LWtleS1yZWxheS1rZXk9PT0="},
                   {"tunnel_ip", "10.99.0.2"},     {"client_endpoint", "11.0.0.10:40002"},
                   {"name", "it-relay"}};
    integration::AgentControllerProbe::relay_order(a, {{"action", "enable"}, {"relay", relay}});
    // The line shows client_endpoint, port 40002, where clients connect. The other address, port
    // 51999, is the relay's own end of the tunnel and is not shown.
    EXPECT_EQ(a.relay_lines().drain(), Lines{"Serving through the Ovrin relay: clients connect via 11.0.0.10:40002."});
    ASSERT_TRUE(checks_done(a, 1));
    // Taken before the wake-up: read afterwards, the count could already include the check being
    // waited for, and the wait would then need one more that may not come soon.
    std::size_t before = checks(a);
    tandrel::upnp::ApplyResult router_back;
    router_back.router = true;
    integration::AgentControllerProbe::upnp_change(a, router_back);  // wakes the watch for one more check
    ASSERT_TRUE(checks_done(a, before + 1));
    EXPECT_TRUE(a.relay_lines().empty()) << "the watch repeated the order's line";
    auto st = a.status();
    EXPECT_EQ(st.mode, "relay");
    EXPECT_TRUE(st.relay_online);
    EXPECT_EQ(st.relay_name, "it-relay");
    EXPECT_EQ(st.relay_endpoint, "11.0.0.10:40002");

    // Stopping the server keeps the relay assignment: the tunnel goes down, its file stays.
    EXPECT_EQ(a.pause_serving(), Lines{"Relay tunnel stopped while the server is stopped."});
    EXPECT_TRUE(fs::exists(data() / "wg-relay.conf"));
    // The mode follows the assignment, not the tunnel, so a stopped server still reports relay.
    // The disable order below is what ends the assignment and clears the endpoint.
    EXPECT_EQ(a.status().mode, "relay");

    integration::AgentControllerProbe::relay_order(a, {{"action", "disable"}});
    EXPECT_EQ(a.relay_lines().drain(), Lines{"Direct connection: clients come in through your router's port."});
    EXPECT_EQ(a.status().relay_endpoint, std::nullopt);
}

TEST_F(ControllerTest, ReplacementReachesTheWindowsHookOnly) {
    auto& a = make();
    // No window hook is set yet, so the event has nowhere to go but the log.
    integration::AgentControllerProbe::replaced(a, "box-2");
    EXPECT_TRUE(capture.contains("WireGuard sigue en marcha")) << capture.text();

    std::vector<std::string> seen;
    a.set_on_replaced([&](const std::string& other) {
        // The name is stored before the throw, so bad is in the list too. box-2 is not, since it
        // came before the hook was set.
        seen.push_back(other);
        if (other == "bad") throw std::runtime_error("window gone");
    });
    a.start(record());
    contexts.at(0)->hooks().on_unlinked();  // refused without naming another machine
    // The exception must end inside the controller: it is caught and logged with its text and does
    // not reach the code that reported the replacement.
    integration::AgentControllerProbe::replaced(a, "bad");          // a failing hook stays here
    EXPECT_EQ(seen, (std::vector<std::string>{"", "bad"}));
    EXPECT_TRUE(capture.contains("on_replaced failed: window gone"));
    EXPECT_TRUE(fs::exists(data() / "agent.yaml")) << "nothing is deleted";
}

// ---- network re-check -------------------------------------------------------------

TEST_F(ControllerTest, RecheckSaysWhatTheNetworkAllows) {
    struct Case {
        const char* name;
        ojson plan;
        ojson diagnosis;
        Lines lines;
    };
    const Case cases[] = {
        {"blocked, plan without relay",
         {{"name", "free"}, {"relay", false}},
         {{"classification", "router_wan_private_or_cgnat"}},
         {"Your router has no public IP (CGNAT): port 51820 cannot be reached from the Internet.",
          "Your connection needs the Ovrin relay, but your plan does not include it."}},
        // Without an account client the relay cannot be asked for; the port
        // cannot be reached either, so nothing claims a direct connection.
        {"blocked, relay in the plan",
         {{"name", "pro"}, {"relay", true}},
         {{"classification", "router_wan_private_or_cgnat"}},
         {"Your router has no public IP (CGNAT): port 51820 cannot be reached from the Internet."}},
        {"no diagnosis yet", {{"name", "pro"}, {"relay", true}}, ojson::object(), {}},
        {"open router",
         {{"name", "pro"}, {"relay", true}},
         {{"classification", "public_ip_on_router"}},
         {"The router has a public IP and accepts port 51820: clients can connect directly.",
          "Direct connection: clients come in through your router's port."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the controller is made, so that the start and the re-check of this round both
        // see this round's diagnosis.
        set_diagnosis(c.diagnosis);
        ojson rec = record();
        rec["plan"] = c.plan;
        auto& a = make();
        a.start(rec);
        // Plants an outdated diagnosis in the running channel state, so that the check below can
        // tell that the re-check cleared it. Each start adds a context, which makes the last one
        // this round's.
        contexts.back()->update([](ws::ChannelState& st) { st.upnp = ojson{{"classification", "old"}}; });
        // The lines depend on the diagnosis first and the plan second. A blocked router gives one
        // line about the port, plus one about the plan when that has no relay. An empty diagnosis
        // gives none, as nothing is known yet.
        EXPECT_EQ(a.recheck_network(), c.lines);
        EXPECT_FALSE(contexts.back()->state().upnp) << "the next status message diagnoses afresh";
        a.stop();
    }
}

// ---- credentials of the signed-in user --------------------------------------------

TEST_F(ControllerTest, DeviceRecord) {
    auto& a = make();
    ojson d = a.device_info();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // The exact list also shows that server_public_key is absent by default. It is added only when
    // a key is passed, as in the last check.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "agent_version", "listen_port"}));
    EXPECT_EQ(d["device_id"], a.device_id());
    EXPECT_EQ(d["listen_port"], 51820);
    EXPECT_EQ(a.device_info("pub=")["server_public_key"], "pub=");
}

}  // namespace
}  // namespace ovrin::testing
