// Stand-ins for the pieces the channels drive: a peer backend kept in memory,
// recorded form posts and mails, scripted channel connections, and a service
// loop to run the coroutines on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/testutil.h"
#include "tandrel/websocket/notify.h"

namespace ovrin::testing {

using ojson = nlohmann::ordered_json;
namespace ws = tandrel::websocket;
namespace wg = tandrel::wireguard;

// Keeps clients in maps and writes a real conf file for each add, so code that attaches or reads a
// configuration finds one on disk. The public fields serve two ends: a test sets the fail_ flags
// and pareja to steer the answers, and reads the vectors and counters to see which calls were
// made.
class FakeBackend : public wg::WireGuardBackend {
public:
    explicit FakeBackend(fs::path dir) : wg::WireGuardBackend("wg-test"), dir_(std::move(dir)) {
        // write() opens files without creating folders, so the folder has to exist before the
        // first add.
        fs::create_directories(dir_);
    }

    // The failure check comes before any change: a refused add leaves no file, no entry in clients
    // and nothing in added.
    wg::ClientRecord add_client(const std::string& name, int days, const ojson& = ojson::object()) override {
        std::lock_guard lk(mu);
        if (fail_add) throw wg::WireGuardError("add failed");
        if (*holds > 0) ++held_files;
        wg::ClientRecord r;
        r.name = name;
        r.address = "10.8.0." + std::to_string(2 + next_++);
        r.conf_path = conf_path_in(dir_, name);
        write(*r.conf_path, "[Interface]\nPrivateKey = k" + std::to_string(next_) + "\n");
        // A repeated name overwrites its days here, while added gains one more entry, so added
        // shows the number of calls and clients the final state.
        clients[name] = days;
        added.push_back({name, days});
        pareja[name] = true;
        return r;
    }
    // The name is recorded before it is known to exist, so removed also lists unknown names; the
    // return value tells them apart. The error_code overload keeps a missing file from throwing.
    bool remove_client(const std::string& name) override {
        std::lock_guard lk(mu);
        removed.push_back(name);
        std::error_code ec;
        fs::remove(conf_path_in(dir_, name), ec);
        return clients.erase(name) > 0;
    }
    fs::path client_conf_path(const std::string& name) const override { return conf_path_in(dir_, name); }
    std::vector<std::string> list_clients() const override {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& [n, d] : clients) out.push_back(n);
        return out;
    }
    // Takes no lock itself: list_clients() locks mu, which is not recursive, so holding it here
    // would deadlock.
    ojson connected_clients() override {
        if (fail_connected) throw wg::WireGuardError("wg show failed");
        ojson out = ojson::array();
        for (const auto& n : list_clients()) out.push_back({{"Name", n}, {"connected", false}});
        return out;
    }
    bool is_running() const override {
        // Throws instead of returning false, so callers can be tested on "unknown" apart from
        // "stopped".
        if (fail_running) throw wg::WireGuardError("wg missing");
        return running;
    }
    int asegurar_rutas() override { return static_cast<int>(clients.size()); }
    bool conf_hace_pareja(const std::string& name) override {
        std::lock_guard lk(mu);
        auto it = pareja.find(name);
        // A name without an entry counts as matching. To get a mismatch a test sets pareja[name]
        // to false, and a later add of that name sets it back to true.
        return it == pareja.end() || it->second;
    }

    int actualizar_endpoints(const std::vector<std::string>& names) override {
        std::lock_guard lk(mu);
        // Replaces the list instead of appending, so an earlier refresh is no longer visible after
        // a second one.
        refreshed = names;
        if (*holds > 0) ++held_files;
        return 0;
    }
    Hold hold_endpoint() override {
        ++*holds;
        // The release function holds its own reference to the counter, so a hold that outlives the
        // backend still counts down on valid memory.
        return Hold(nullptr, [holds = holds](void*) { --*holds; });
    }

    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p) << text;
    }

    // Guards the maps and vectors against the service threads. It is mutable because const calls
    // such as list_clients() lock it too.
    mutable std::mutex mu;
    std::map<std::string, int> clients;
    std::map<std::string, bool> pareja;
    std::vector<std::pair<std::string, int>> added;
    std::vector<std::string> removed;
    std::vector<std::string> refreshed;  // the last clients whose endpoint was brought up to date
    std::shared_ptr<std::atomic<int>> holds = std::make_shared<std::atomic<int>>(0);  // endpoint holds alive
    int held_files = 0;  // adds and refreshes made while one was
    // Atomic because is_running() reads both flags without taking mu.
    std::atomic<bool> running{true};
    std::atomic<bool> fail_running{false};
    // Read without the lock, so set it before another thread starts using the backend.
    bool fail_connected = false;
    bool fail_add = false;

private:
    fs::path dir_;
    int next_ = 0;
};

struct Post {
    std::string url;
    ws::FormFields fields;
    std::optional<ws::PostFile> file;
};

// Filled by position in Recorder::install, where conf comes after kind although the callback
// receives it before lang. Six neighbouring strings would swap without a compile error, so keep
// both orders in step.
struct Mail {
    std::string to, client, vpn_name, user, lang, kind;
    fs::path conf;
    std::optional<std::string> subject;
};

// Records posts and mails; the answer to posts is settable.
struct Recorder {
    std::mutex mu;
    std::vector<Post> posts;
    std::vector<Mail> mails;
    // Given back for each post until a test changes it; "OK" is the one text that counts as
    // success.
    ojson answer = "OK";
    bool mail_result = true;
    std::map<std::string, bool> port_file;  // port name -> Active
    // This count and links go out as "n" in the answers, which lets a test tell a fresh lookup
    // from a cached one.
    int diagnoses = 0;
    int links = 0;

    // The callbacks capture this, so the recorder must stay at the same address and outlive every
    // use of the Externals.
    void install(ws::Externals& e) {
        e.public_ip = [] { return std::optional<std::string>("203.0.113.7"); };
        e.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
        e.diagnose = [this] {
            std::lock_guard lk(mu);
            return ojson{{"diagnose", "ok"}, {"n", ++diagnoses}};
        };
        e.link_info = [this] {
            std::lock_guard lk(mu);
            return ojson{{"kind", "ethernet"}, {"n", ++links}};
        };
        e.system_info = [](const std::optional<std::string>& ip) { return ojson{{"IP", ip.value_or("N/A")}, {"OS", "Linux"}}; };
        e.ports_status = [this](const fs::path&) {
            std::lock_guard lk(mu);
            ojson out = ojson::object();
            for (const auto& [k, v] : port_file) out[k] = v;
            return out;
        };
        // Throwing is the default and stands for a machine without a tunnel; tests that need
        // figures replace this callback.
        e.traffic = [](const std::string&) -> std::pair<long long, long long> { throw std::runtime_error("no relay"); };
        e.there_is_connection = [] { return true; };
        e.post = [this](const std::string& url, const ws::FormFields& f, const std::optional<ws::PostFile>& file, const ws::PostOptions&) {
            std::lock_guard lk(mu);
            posts.push_back({url, f, file});
            return answer;
        };
        e.mail = [this](const ojson&, const std::string& to, const std::string& client, const std::string& vpn,
                        const std::string& user, const fs::path& conf, const std::string& lang,
                        const std::string& kind, const std::optional<std::string>& subject) {
            std::lock_guard lk(mu);
            mails.push_back({to, client, vpn, user, lang, kind, conf, subject});
            return mail_result;
        };
        e.set_port_active = [this](const fs::path&, const std::string& port, bool on) {
            std::lock_guard lk(mu);
            auto it = port_file.find(port);
            // An unknown port is refused and not added, so a test has to list its ports in
            // port_file first.
            if (it == port_file.end()) return false;
            it->second = on;
            return true;
        };
    }
};

// A context on a temp data directory with a fake backend and recorded outside calls.
struct Fixture {
    // Members are destroyed in reverse order: the context reference goes first, while the recorder
    // its callbacks point to still exists, and the temp folder goes last.
    TempDir tmp;
    std::shared_ptr<FakeBackend> backend;
    Recorder rec;
    ws::ContextPtr ctx;

    explicit Fixture(ojson extra = ojson::object()) {
        ojson data = {{"data_dir", tmp.path().string()},
                      {"backend", {{"url", "http://127.0.0.1:9"}}},
                      {"device_id", "dev123"},
                      {"device_type", "Linux"},
                      {"wireguard", {{"configs_dir", (tmp.path() / "clients").string()}}}};
        // Merged over the defaults, so a test names just the settings it changes: an extra
        // device_id leaves data_dir and the rest as they are.
        tandrel::config::deep_update(data, extra);
        backend = std::make_shared<FakeBackend>(tmp.path() / "clients");
        ctx = std::make_shared<ws::NotifyContext>(tandrel::config::Settings(data), "devtok", "a@b.c", "wst", backend);
        rec.install(ctx->ext);
    }
    // A worker of a stopped loop may still be writing estado.json into the temp
    // folder: the folder goes once the last of them has let go of the context.
    ~Fixture() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The fixture's own reference counts as one, so the wait ends at 1. The time limit keeps a
        // leaked reference from hanging the run.
        while (ctx.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A copy would share a context whose callbacks point into the first fixture's recorder.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

// Runs coroutines on a real service loop (the blocking helpers need one).
class LoopService : public tandrel::service::AsyncService {
public:
    explicit LoopService(std::function<boost::asio::awaitable<void>()> body)
        : AsyncService("LoopService"), body_(std::move(body)) {}
    // Stops here and not in the base destructor, because body_ is already destroyed by the time
    // that one runs.
    ~LoopService() override { stop(); }
    boost::asio::awaitable<void> main() override { co_await body_(); }

private:
    std::function<boost::asio::awaitable<void>()> body_;
};

// Polls `cond` for up to `seconds`: long enough for a busy machine, and it
// returns as soon as the condition holds.
inline bool eventually(const std::function<bool()>& cond, double seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep. It also means cond
    // runs at least once when seconds is 0.
    return cond();
}

}  // namespace ovrin::testing
