// Figures of the notify agent:
//  1. the time to build one status message (and its JSON text) at 250 and
//     5000 clients, from the native peer backend on files, with every network
//     lookup answered at once;
//  2. notify as users run it: wss:// and https:// to a development backend
//     with its own CA (trusted through backend / ca_file), the public-address
//     lookups answered by the backend's HTTPS echo (network / ip_echo_services),
//     the default UPnP discovery, a server of CLIENTS clients. After SECONDS
//     connected: VmRSS, VmHWM, CPU while connected, and where the memory is
//     (heap, thread stacks, mapped libraries, the program). A plain twin
//     (ws:// and http://, otherwise the same) runs beside it; the difference
//     between the two is what TLS costs.
//
//   bench_notify [--seconds S] [--clients N] [--notify PROGRAM]
//   (defaults 60, 250 and the notify of this build)
//   bench_notify --message-clients N: only the message figure, at N clients
//   OVRIN_SRC: the source folder (default the one this build was configured from)
//
// The agents and backends run in a network namespace of their own (root
// needed) whose only route leads to an empty namespace: the UPnP search goes
// out as it would at home, and nothing leaves this machine.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "tandrel/websocket/notify.h"
#include "tandrel/wireguard/keys.h"
#include "tandrel/wireguard/native.h"
#include "served_clients.h"

namespace {

namespace fs = std::filesystem;
namespace ws = ovrin::tandrel::websocket;
namespace wg = ovrin::tandrel::wireguard;
using ws::ojson;

using ovrin::bench::write_served_clients;

// The message as the agent builds it: the native peer backend reading the
// server file and clients.json again each time (the interface is down, so the
// clients come from the registry).
void message_build_time(int clients) {
    char tmpl[] = "/tmp/bench-notify-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "UPNP_conf.yaml") << "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n"
                                             "- Name: SSH\n  Protocol: TCP\n  ExternalPort: 22\n  Active: false\n";
    write_served_clients(dir / "wgbenchmsg.conf", dir / "clients", clients);
    ojson wgs = {{"backend", "native"},
                 {"interface", "wgbenchmsg"},
                 {"server_conf", (dir / "wgbenchmsg.conf").string()},
                 {"configs_dir", (dir / "clients").string()}};
    ojson data = {{"data_dir", dir.string()},
                  {"upnp_conf", (dir / "UPNP_conf.yaml").string()},
                  {"device_id", "bench"},
                  {"wireguard", wgs}};
    ovrin::tandrel::config::Settings settings(data);
    wg::keep_parsed_files(false);
    auto ctx = std::make_shared<ws::NotifyContext>(settings, "t", "e", "w", wg::get_backend(settings));
    ctx->ext.public_ip = [] { return std::optional<std::string>("203.0.113.7"); };
    ctx->ext.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
    ctx->ext.diagnose = [] { return ojson{{"classification", "public_ip_on_router"}, {"notes", ojson::array()}}; };
    ctx->ext.link_info = [] { return ojson{{"iface", "eth0"}, {"kind", "ethernet"}}; };
    ctx->ext.traffic = [](const std::string&) { return std::pair<long long, long long>(1000, 2000); };
    std::vector<double> ms;
    std::size_t bytes = 0, listed = 0;
    int rounds = clients > 1000 ? 60 : 300;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ojson msg = ws::build_status_message(*ctx, i % ws::DIAGNOSE_EVERY == 0);
        std::string text = ovrin::base::dumps(msg);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bytes = text.size();
        listed = msg.value("connected_users", ojson::array()).size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("status message at %d clients (%zu listed): median %.3f ms, p95 %.3f ms, max %.3f ms (%zu bytes of JSON)\n",
                clients, listed, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), bytes);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------- /proc figures

std::string proc_field(pid_t pid, const std::string& key) {
    // Reads the value after "key:" in the status file. The colon is part of the match, so a key
    // cannot match a longer one that starts the same way. A process that is gone leaves the stream
    // unreadable and gives "?".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return ovrin::base::trim(line.substr(key.size() + 1));
    return "?";
}

// stol stops at the first character that is not a digit, so "12345 kB" gives 12345, and a field
// without a unit, such as Threads, works as well. The "?" of a missing field makes stol throw,
// which becomes -1.
long kib_field(pid_t pid, const std::string& key) {
    try {
        return std::stol(proc_field(pid, key));
    } catch (const std::exception&) {
        return -1;
    }
}

// User plus system time the process has used since it started, in seconds. One value means little
// here: the caller takes two and subtracts.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The second field is the command name in parentheses, and it may itself hold spaces or
    // parentheses. Splitting therefore starts after the last ')', where the fields can be counted
    // reliably.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    if (f.size() < 13) return -1;
    // f[0] is the state, the third field of the line, so f[11] and f[12] are fields 14 and 15,
    // utime and stime. Both count clock ticks: 250 ticks at 100 per second are 2.5 s.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory by kind, in KiB, from /proc/PID/smaps.
struct Breakdown {
    long heap = 0;        // [heap] and anonymous mappings that are not stacks
    long stacks = 0;      // thread stacks (a guard page below them) and the main stack
    long libraries = 0;   // shared libraries
    long program = 0;     // the executable's own file
    long other = 0;       // other files, [vdso] and the like
    // Splits the libraries total by file name, in KiB; its values add up to that field.
    std::map<std::string, long> by_library;
};

// Works in two passes: the first collects the mappings with their Rss, the second sorts each into
// one kind. The second needs the whole list because an anonymous mapping is told to be a stack by
// the mapping before it.
Breakdown breakdown(pid_t pid) {
    Breakdown b;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string exe;
    std::error_code ec;
    // The error_code overload gives an empty path instead of throwing when the link cannot be
    // read; no mapping is then counted as the program.
    exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    struct Mapping {
        unsigned long start = 0, end = 0;
        std::string perms, path;
        long rss = 0;
    };
    std::vector<Mapping> maps;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A mapping header starts with a range such as 7f10-7f20, with its dash before the first
        // space. The hex digit alone is not enough: detail lines such as "Anonymous:" start with
        // one too, but have no such dash.
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            Mapping m;
            std::istringstream f(line);
            std::string range, offset, dev, inode;
            f >> range >> m.perms >> offset >> dev >> inode;
            // The path is the rest of the line, not one more token, since it may contain spaces.
            // It stays empty for an anonymous mapping.
            std::getline(f, m.path);
            m.path = ovrin::base::trim(m.path);
            auto dash = range.find('-');
            m.start = std::stoul(range.substr(0, dash), nullptr, 16);
            m.end = std::stoul(range.substr(dash + 1), nullptr, 16);
            maps.push_back(m);
        } else if (line.rfind("Rss:", 0) == 0 && !maps.empty()) {
            // The detail lines follow their header, so this Rss belongs to the mapping added last.
            maps.back().rss = std::stol(line.substr(4));
        }
    }
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    // The kernel lists mappings by rising address, so maps[i - 1] is the nearest one below. With
    // 4096-byte pages, an unnamed "---p" mapping of exactly 4096 bytes that ends where this one
    // starts marks this one as a thread stack.
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        if (m.path == "[heap]") {
            b.heap += m.rss;
        } else if (m.path == "[stack]") {
            b.stacks += m.rss;
        } else if (m.path.empty()) {
            // glibc puts a one-page guard right below each thread stack.
            bool guarded = i > 0 && maps[i - 1].end == m.start && maps[i - 1].perms.rfind("---", 0) == 0 &&
                           maps[i - 1].end - maps[i - 1].start == page && maps[i - 1].path.empty();
            (guarded ? b.stacks : b.heap) += m.rss;
        } else if (m.path == exe) {
            b.program += m.rss;
        } else if (m.path.find(".so") != std::string::npos) {
            b.libraries += m.rss;
            // One library has several mappings (code, constants, data), so the sizes are added up
            // under its file name.
            b.by_library[fs::path(m.path).filename().string()] += m.rss;
        } else {
            b.other += m.rss;
        }
    }
    return b;
}

std::string mib(long kib) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
    return buf;
}

// ---------------------------------------------------------------- the world

using ovrin::base::run;

// Two namespaces joined by a veth pair, for as long as the object lives. The agents and backends
// run in ns; lan holds just the other end of the cable, the gateway of ns.
struct Namespaces {
    std::string ns, lan;
    Namespaces() {
        // The process id keeps the names of simultaneous runs apart. The longest name has 8
        // characters ("bn", five digits and a letter), within the 15 that Linux allows for an
        // interface.
        std::string tag = "bn" + std::to_string(::getpid() % 100000);
        ns = tag;
        lan = tag + "l";
        run({"ip", "netns", "add", ns});
        run({"ip", "netns", "add", lan});
        run({"ip", "-n", ns, "link", "set", "lo", "up"});
        run({"ip", "-n", lan, "link", "set", "lo", "up"});
        run({"ip", "link", "add", tag + "a", "netns", ns, "type", "veth", "peer", "name", tag + "b", "netns", lan});
        run({"ip", "-n", ns, "addr", "add", "10.231.0.2/24", "dev", tag + "a"});
        run({"ip", "-n", lan, "addr", "add", "10.231.0.1/24", "dev", tag + "b"});
        run({"ip", "-n", ns, "link", "set", tag + "a", "up"});
        run({"ip", "-n", lan, "link", "set", tag + "b", "up"});
        // This comes after the address and the link are up, because the kernel refuses a gateway
        // it cannot reach yet.
        run({"ip", "-n", ns, "route", "add", "default", "via", "10.231.0.1"});
    }
    ~Namespaces() {
        // Processes go first: one still running would keep its namespace alive after the name is
        // deleted. Blank lines are skipped because stoi would throw on them, and an exception
        // leaving a destructor ends the program.
        for (const auto& n : {ns, lan}) {
            auto pids = run({"ip", "netns", "pids", n});
            for (const auto& p : ovrin::base::split_lines(pids.out))
                if (!p.empty()) ::kill(std::stoi(p), SIGKILL);
            run({"ip", "netns", "del", n});
        }
    }
    // Prefixes a command so that it runs inside ns. It takes the list by value, so the caller's
    // own stays as it was.
    std::vector<std::string> in(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return argv;
    }
};

// One agent with its own backend: TLS (the production set-up) or plain.
class Agent {
public:
    Agent(const Namespaces& net, const fs::path& src, const fs::path& notify, const fs::path& dir, bool tls,
          int clients)
        : net_(net), src_(src), dir_(dir) {
        std::vector<std::string> start = {"bash", (src / "tools/devbackend.sh").string(), "start",
                                          "--state-dir", (dir / "backend").string(), "--echo-address", "203.0.113.7"};
        if (!tls) start.push_back("--plain");
        auto started = run(net.in(start), std::chrono::seconds(30));
        if (!started.ok()) throw std::runtime_error("development backend did not start: " + started.err);
        ojson info = ojson::parse(ovrin::base::split_lines(started.out).at(0));
        control_ = info["control"];
        std::string url = info["url"];
        ojson prov = control("POST", "/control/link", R"({"device_id": "bench"})");
        std::string port = url.substr(url.rfind(':') + 1);
        std::string echo = url + "/echo";
        std::ofstream(dir / "config.yaml")
            << "data_dir: " << (dir / "data").string() << "\ndevice_id: bench\n"
            << "backend: {url: " << url << (tls ? ", ca_file: " + info["ca"].get<std::string>() : "") << "}\n"
            << "wireguard: {backend: native, interface: wgbench0, endpoint_host: 203.0.113.7, "
            << "server_conf: " << (dir / "wgbench0.conf").string() << ", configs_dir: " << (dir / "clients").string()
            << "}\n"
            // The connectivity probe stays on this machine; the echo answers like a public service.
            << "network: {probe_host: 127.0.0.1, probe_port: " << port << ", ip_echo_services: [" << echo << ", "
            << echo << ", " << echo << "]}\n";
        fs::create_directories(dir / "data");
        // The server the agent reports on, in its .conf and registry as adds
        // leave them (the interface is not raised, so each message lists them
        // from the registry).
        write_served_clients(dir / "wgbench0.conf", dir / "clients", clients);

        std::vector<std::string> argv = net.in({notify.string(), "--config", (dir / "config.yaml").string(),
                                                "-t", prov["device_token"], "-e", prov["email"], "--ws-token",
                                                prov["ws_token"]});
        pid_ = fork();
        if (pid_ == 0) {
            // The environment of the service unit, which names no CA bundle or folder.
            ::unsetenv("SSL_CERT_FILE");
            ::unsetenv("SSL_CERT_DIR");
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());  // ip netns exec runs notify in this same process
            _exit(127);
        }
    }
    ~Agent() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        run({"bash", (src_ / "tools/devbackend.sh").string(), "stop", (dir_ / "backend").string()});
    }

    pid_t pid() const { return pid_; }

    // Runs curl inside the namespace, where the backend listens. Curl gives up after 90 s, before
    // run's own limit of 100 s. Output that is not JSON, such as nothing at all, gives a discarded
    // value instead of an exception, so callers check the type.
    ojson control(const std::string& method, const std::string& path, const std::string& body = "") const {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "90", "-X", method, control_ + path};
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
        auto r = run(net_.in(argv), std::chrono::seconds(100));
        return ojson::parse(r.out, nullptr, false);
    }

    // Waits for the first status message; false when none came within `seconds`.
    bool wait_connected(int seconds) const {
        // The backend holds the request until a message arrives or the timeout passes. Keep
        // `seconds` below curl's 90, or curl ends the wait first.
        ojson r = control("GET", "/control/wait?kind=status&min=1&timeout=" + std::to_string(seconds));
        return r.is_object() && r.value("ok", false);
    }

    // Returns how many status messages the backend has received and puts the number of clients in
    // the newest one in *clients, which is left untouched when there is none.
    std::size_t status_messages(std::size_t* clients) const {
        ojson all = control("GET", "/control/status-messages");
        if (!all.is_array()) return 0;
        if (!all.empty()) *clients = all.back()["message"].value("connected_users", ojson::array()).size();
        return all.size();
    }

private:
    // A reference, used again by control(), so the Namespaces object must outlive the agent.
    const Namespaces& net_;
    fs::path src_, dir_;
    std::string control_;
    pid_t pid_ = -1;
};

// What is measured of one agent; memory is in KiB, and a status field that could not be read is
// -1.
struct Figures {
    long rss = 0, hwm = 0;
    double cpu_percent = 0;
    long threads = 0;
    Breakdown mem;
    std::size_t messages = 0, listed = 0;
};

void print_row(const char* what, const std::string& a, const std::string& b) {
    std::printf("  %-34s %-20s %s\n", what, a.c_str(), b.c_str());
}

void resident_memory(int seconds, int clients, const fs::path& src, const fs::path& notify) {
    if (::geteuid() != 0) {
        std::printf("resident memory: needs root (the agents run in a network namespace of their own)\n");
        return;
    }
    char tmpl[] = "/tmp/bench-notify-run-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    // Index 0 is the TLS agent and 1 the plain one, as in agents below. It is declared outside the
    // try block because the table is printed after both agents are gone.
    Figures fig[2];
    try {
        // Declared before the agents, so it is destroyed after them: they stop while their
        // namespace still exists.
        Namespaces net;
        fs::create_directories(dir / "tls");
        fs::create_directories(dir / "plain");
        Agent tls(net, src, notify, dir / "tls", true, clients);
        Agent plain(net, src, notify, dir / "plain", false, clients);
        const Agent* agents[2] = {&tls, &plain};
        double cpu0[2];
        for (int i = 0; i < 2; ++i) {
            if (!agents[i]->wait_connected(60)) throw std::runtime_error("notify did not connect within 60 s");
            // The baseline is taken once the first status message has arrived, so start-up and the
            // first connection do not count as CPU while connected.
            cpu0[i] = cpu_seconds(agents[i]->pid());
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        for (int i = 0; i < 2; ++i) {
            pid_t pid = agents[i]->pid();
            fig[i].rss = kib_field(pid, "VmRSS");
            fig[i].hwm = kib_field(pid, "VmHWM");
            fig[i].threads = kib_field(pid, "Threads");
            // The share of one core: 0.03 s of CPU over 60 s is 0.05 %.
            fig[i].cpu_percent = (cpu_seconds(pid) - cpu0[i]) / seconds * 100.0;
            fig[i].mem = breakdown(pid);
            fig[i].messages = agents[i]->status_messages(&fig[i].listed);
        }
    } catch (const std::exception& e) {
        std::printf("resident memory: %s\n", e.what());
        // Leaving the try block has already destroyed the agents and namespaces, so nothing of
        // theirs still writes here.
        fs::remove_all(dir);
        return;
    }
    fs::remove_all(dir);

    const Figures &t = fig[0], &p = fig[1];
    char cpu[2][32];
    for (int i = 0; i < 2; ++i) std::snprintf(cpu[i], sizeof cpu[i], "%.3f %%", fig[i].cpu_percent);
    std::printf("notify with %d clients, %d s connected:\n", clients, seconds);
    print_row("", "wss/https (users')", "ws/http (plain twin)");
    print_row("VmRSS", mib(t.rss), mib(p.rss));
    print_row("VmHWM", mib(t.hwm), mib(p.hwm));
    print_row("CPU while connected (of a core)", cpu[0], cpu[1]);
    print_row("  heap", mib(t.mem.heap), mib(p.mem.heap));
    print_row(("  thread stacks (" + std::to_string(t.threads) + " threads)").c_str(), mib(t.mem.stacks),
              mib(p.mem.stacks));
    print_row("  mapped libraries", mib(t.mem.libraries), mib(p.mem.libraries));
    print_row("  the program", mib(t.mem.program), mib(p.mem.program));
    print_row("  other", mib(t.mem.other), mib(p.mem.other));
    print_row("status messages (clients in the last)",
              std::to_string(t.messages) + " (" + std::to_string(t.listed) + ")",
              std::to_string(p.messages) + " (" + std::to_string(p.listed) + ")");
    // Counts names that start with libssl; libcrypto is not part of this figure, though it appears
    // among the largest libraries if it is big enough.
    long lib_tls = 0;
    for (const auto& [name, kib] : t.mem.by_library)
        if (name.rfind("libssl", 0) == 0) lib_tls += kib;
    std::printf("TLS (users' minus plain twin): %s, of which heap %s; libssl itself %s\n", mib(t.rss - p.rss).c_str(),
                mib(t.mem.heap - p.mem.heap).c_str(), mib(lib_tls).c_str());
    std::vector<std::pair<long, std::string>> libs;
    for (const auto& [name, kib] : t.mem.by_library) libs.emplace_back(kib, name);
    // Sorting through reverse iterators puts the largest first; the size leads the pair, so names
    // decide just between equal sizes.
    std::sort(libs.rbegin(), libs.rend());
    std::printf("largest libraries:");
    for (std::size_t i = 0; i < libs.size() && i < 8; ++i)
        std::printf("%s %s %s", i ? "," : "", libs[i].second.c_str(), mib(libs[i].first).c_str());
    std::printf(" (%zu libraries)\n", libs.size());
}

}  // namespace

int main(int argc, char** argv) {
    ovrin::base::set_stderr_logging(false);
    int seconds = 60, clients = 250;
    std::vector<int> message_sizes = {250, 5000};
    bool message_only = false;
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path notify = self.parent_path() / "bin" / "notify";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--seconds" || a == "--clients") && i + 1 < argc) {
            (a == "--seconds" ? seconds : clients) = std::atoi(argv[++i]);
        } else if (a == "--message-clients" && i + 1 < argc) {
            message_sizes = {std::atoi(argv[++i])};
            message_only = true;
        } else if (a == "--notify" && i + 1 < argc) {
            notify = fs::absolute(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_notify [--seconds S] [--clients N] [--notify PROGRAM] [--message-clients N]\n");
            return 2;
        }
    }
    for (int n : message_sizes) message_build_time(n);
    if (message_only) return 0;
    fs::path src;
    if (const char* env = std::getenv("OVRIN_SRC")) {
        src = env;
    } else {  // the source folder this build was configured from
        std::ifstream cache(self.parent_path() / "CMakeCache.txt");
        std::string line;
        while (std::getline(cache, line))
            if (line.rfind("OvrinServer_SOURCE_DIR:STATIC=", 0) == 0) src = line.substr(line.find('=') + 1);
    }
    resident_memory(seconds, clients, src, notify);
    return 0;
}
