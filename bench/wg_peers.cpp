// Speed of the native peer backend against a running userspace WireGuard
// interface (wireguard-go in a private network namespace; needs root).
// Prints, for servers of 250 and 5000 peers: the median add_client and
// remove_client, the "floor" (the wg commands one add must run: genkey, pubkey,
// set, show dump), connected_clients, and 1000 sequential adds from empty. The
// backend works as in the agent: every file read and parsed again each time.
//   bench_wg_peers [CLIENTS...]: other sizes (the sequential adds are skipped)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/settings/config.h"
#include "tandrel/wireguard/keys.h"
#include "tandrel/wireguard/native.h"
#include "served_clients.h"

using namespace ovrin;
using namespace ovrin::tandrel;
using namespace ovrin::tandrel::wireguard;
using Clock = std::chrono::steady_clock;
using ovrin::bench::write_served_clients;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it gives the
// upper middle value: 40 samples yield index 20.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs one setup command and prints its error output on failure, so that a chain joined with &&
// stops at the first step that fails and shows which one it was.
bool sh(const std::vector<std::string>& argv) {
    auto r = base::run(argv, std::chrono::seconds(30));
    if (!r.ok()) std::fprintf(stderr, "%s: %s\n", base::join(argv, " ").c_str(), r.err.c_str());
    return r.ok();
}

// A namespace with a live interface from a fresh server file; torn down on exit.
class Server {
public:
    Server(const fs::path& dir, const std::string& tag, const std::string& address = "10.8.0.1/18") : dir_(dir) {
        ns_ = "ovb" + tag;
        iface_ = "wgb" + tag;
        conf_ = dir / (iface_ + ".conf");
        fs::create_directories(dir);
        base::write_secret(conf_, "[Interface]\nPrivateKey = " + x25519_private_key() + "\nAddress = " + address +
                                      "\nListenPort = 51820\n");
        ok_ = sh({"ip", "netns", "add", ns_}) && sh({"ip", "netns", "exec", ns_, "wg-quick", "up", conf_.string()});
    }
    ~Server() {
        base::run({"ip", "netns", "exec", ns_, "wg-quick", "down", conf_.string()}, std::chrono::seconds(30));
        base::run({"ip", "netns", "del", ns_}, std::chrono::seconds(30));
    }
    bool ok() const { return ok_; }
    NativeBackend backend() const {
        config::ojson wg = {{"backend", "native"},
                            {"interface", iface_},
                            {"server_conf", conf_.string()},
                            {"configs_dir", (dir_ / "clients").string()},
                            {"endpoint_host", "10.0.0.1"}};
        return NativeBackend(config::Settings(config::ojson{{"data_dir", dir_.string()}, {"wireguard", wg}}));
    }
    const std::string& iface() const { return iface_; }
    const fs::path& conf() const { return conf_; }

private:
    fs::path dir_, conf_;
    std::string ns_, iface_;
    bool ok_ = false;
};

// The wg commands one add runs, and nothing else.
double floor_once(const std::string& iface, int i) {
    // This process stays outside the namespace. wireguard-go is controlled through a Unix socket
    // in the file system, which a network namespace does not hide, so wg still finds the interface
    // by name.
    auto t = Clock::now();
    std::string priv = base::trim(run_wg({"genkey"}).out);
    std::string pub = base::trim(run_wg({"pubkey"}, priv + "\n").out);
    // Written as an add writes it: owner-only, not flushed to disk.
    fs::path psk = fs::temp_directory_path() / ("bench-psk-" + std::to_string(::getpid()) + ".key");
    std::string key = genpsk() + "\n";
    // wg set takes a preshared key only as a file path, so writing this file is part of the cost
    // being measured.
    int fd = ::open(psk.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) std::perror("psk file");
    if (fd >= 0) ::close(fd);
    run_wg({"set", iface, "peer", pub, "preshared-key", psk.string(), "allowed-ips",
            "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32"});
    run_wg({"show", iface, "dump"});
    // The clock is read before the clean-up below, which an add does not do.
    double ms = ms_since(t);
    fs::remove(psk);
    // Takes the peer away again so that the next round also starts from 250 peers.
    run_wg({"set", iface, "peer", pub, "remove"});
    return ms;
}

// Loads the server file's peers into the running interface, as `wg syncconf` does.
void load_peers(const Server& server) {
    fs::path stripped = server.conf();
    stripped += ".stripped";
    base::write_secret(stripped, strip_for_wg(parse(base::read_text(server.conf()).value_or(""))));
    run_wg({"syncconf", server.iface(), stripped.string()});
    fs::remove(stripped);
}

// Add, remove and listing figures at `clients` peers on a running interface.
bool at_size(const fs::path& root, const std::string& tag, int clients) {
    const int rounds = 40;
    Server server(root / tag, tag);
    if (!server.ok()) {
        std::printf("wg_peers: could not raise the test interface\n");
        return false;
    }
    write_served_clients(server.conf(), root / tag / "clients", clients);
    load_peers(server);
    NativeBackend b = server.backend();

    std::vector<double> add, remove, floor, listing;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        b.add_client("probe");
        add.push_back(ms_since(t));
        t = Clock::now();
        b.remove_client("probe");
        remove.push_back(ms_since(t));
        floor.push_back(floor_once(server.iface(), i));
    }
    for (int i = 0; i < 20; ++i) {
        auto t = Clock::now();
        auto list = b.connected_clients();
        listing.push_back(ms_since(t));
        if (list.size() != static_cast<size_t>(clients)) std::printf("unexpected listing size %zu\n", list.size());
    }
    double a = median(add), r = median(remove), f = median(floor);
    std::printf("wg_peers: %d peers on a running interface (%d rounds)\n", clients, rounds);
    std::printf("  add_client median        %8.2f ms\n", a);
    std::printf("  remove_client median     %8.2f ms\n", r);
    std::printf("  floor (genkey, pubkey, set, show dump) median %8.2f ms\n", f);
    std::printf("  add / floor              %8.2f  (goal <= 1.30)\n", f > 0 ? a / f : 0.0);
    std::printf("  remove / floor           %8.2f  (goal <= 1.30)\n", f > 0 ? r / f : 0.0);
    std::printf("  connected_clients median %8.2f ms\n", median(listing));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0 || base::which("wireguard-go").empty() || !find_wg()) {
        std::printf("wg_peers: skipped (needs root, wg and wireguard-go)\n");
        return 0;
    }
    base::set_stderr_logging(false);
    // The agent's setting: notify and the desktop's agent keep no parsed copies.
    keep_parsed_files(false);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    bool sequential = sizes.empty();
    if (sizes.empty()) sizes = {250, 5000};
    std::string tag = base::lower(std::to_string(::getpid() % 100000));
    char tmpl[] = "/tmp/ovrin-bench-wg-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    int code = 0;
    for (size_t k = 0; k < sizes.size() && code == 0; ++k)
        if (!at_size(root, tag + static_cast<char>('a' + k), sizes[k])) code = 1;
    if (sequential && code == 0) {
        Server server(root / "seq", tag + "s");
        if (server.ok()) {
            NativeBackend b = server.backend();
            auto t = Clock::now();
            for (int i = 0; i < 1000; ++i) b.add_client("seq" + std::to_string(i));
            std::printf("  1000 sequential adds     %8.0f ms total (%.2f ms each)\n", ms_since(t), ms_since(t) / 1000);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return code;
}
