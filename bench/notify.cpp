// Figures of the notify agent:
//  1. the time to build one status message (and its JSON text) at 250 peers,
//     with every network lookup answered at once;
//  2. with a development backend on loopback and a server of 250 clients:
//     notify's resident memory (VmRSS/VmHWM) and CPU time after SECONDS
//     connected (default 120).
//
//   bench_notify [SECONDS]      (OVRIN_SRC: the source folder, default the one of this build)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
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

namespace {

namespace fs = std::filesystem;
namespace ws = ovrin::tandrel::websocket;
namespace wg = ovrin::tandrel::wireguard;
using ws::ojson;

// 250 clients in the shape the native backend reports them.
class ManyPeers : public wg::WireGuardBackend {
public:
    ojson connected_clients() override {
        ojson out = ojson::array();
        for (int i = 0; i < 250; ++i) {
            out.push_back({{"Name", "client" + std::to_string(i)},
                           {"Remote IP", "198.51.100." + std::to_string(i % 250) + ":51820"},
                           {"Virtual IP", "10.8." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250)},
                           {"Bytes Received", "1.2 MiB"},
                           {"Bytes Sent", "12.5 MiB"},
                           {"Last Seen", "2026-12-20 21:00:00"},
                           {"connected", i % 3 == 0}});
        }
        return out;
    }
    bool is_running() const override { return true; }
};

void message_build_time() {
    char tmpl[] = "/tmp/bench-notify-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "UPNP_conf.yaml") << "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Active: true\n"
                                             "- Name: SSH\n  Protocol: TCP\n  ExternalPort: 22\n  Active: false\n";
    ojson data = {{"data_dir", dir.string()}, {"upnp_conf", (dir / "UPNP_conf.yaml").string()}, {"device_id", "bench"}};
    auto ctx = std::make_shared<ws::NotifyContext>(ovrin::tandrel::config::Settings(data), "t", "e", "w",
                                                   std::make_shared<ManyPeers>());
    ctx->ext.public_ip = [] { return std::optional<std::string>("203.0.113.7"); };
    ctx->ext.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
    ctx->ext.diagnose = [] { return ojson{{"classification", "public_ip_on_router"}, {"notes", ojson::array()}}; };
    ctx->ext.link_info = [] { return ojson{{"iface", "eth0"}, {"kind", "ethernet"}}; };
    ctx->ext.traffic = [](const std::string&) { return std::pair<long long, long long>(1000, 2000); };
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ojson msg = ws::build_status_message(*ctx, i % ws::DIAGNOSE_EVERY == 0);
        std::string text = ovrin::base::dumps(msg);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        bytes = text.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("status message at 250 peers: median %.3f ms, p95 %.3f ms, max %.3f ms (%zu bytes of JSON)\n",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), bytes);
    fs::remove_all(dir);
}

std::string proc_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return ovrin::base::trim(line.substr(key.size() + 1));
    return "?";
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void resident_memory(int seconds, const fs::path& src, const fs::path& bin) {
    char tmpl[] = "/tmp/bench-notify-run-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    auto start = ovrin::base::run({"bash", (src / "tools/devbackend.sh").string(), "start", "--plain", "--state-dir",
                                   (dir / "backend").string()},
                                  std::chrono::seconds(30));
    if (!start.ok()) {
        std::printf("resident memory: development backend did not start: %s\n", start.err.c_str());
        return;
    }
    ojson info = ojson::parse(ovrin::base::split_lines(start.out).at(0));
    std::string control = info["control"];
    std::string url = info["url"];
    auto link = ovrin::base::run({"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                                  R"({"device_id": "bench"})", control + "/control/link"});
    ojson prov = ojson::parse(link.out);
    std::string port = url.substr(url.rfind(':') + 1);
    std::ofstream(dir / "config.yaml") << "data_dir: " << (dir / "data").string() << "\ndevice_id: bench\n"
                                       << "backend: {url: " << url << "}\n"
                                       << "wireguard: {backend: native, interface: wgbench0, endpoint_host: 203.0.113.7, "
                                       << "server_conf: " << (dir / "wgbench0.conf").string() << "}\n"
                                       << "network: {probe_host: 127.0.0.1, probe_port: " << port
                                       << ", ip_echo_services: [null, null, null]}\n"
                                       << "upnp: {discovery_wait: 0.5}\n";
    fs::create_directories(dir / "data");
    // The server the agent reports on: 250 clients in its .conf and registry
    // (the interface is not raised, so each message lists them from the registry).
    ovrin::base::write_secret(dir / "wgbench0.conf", "[Interface]\nPrivateKey = " + wg::x25519_private_key() +
                                                         "\nAddress = 10.8.0.1/22\nListenPort = 51820\n");
    {
        ojson wgs = {{"backend", "native"},
                     {"interface", "wgbench0"},
                     {"endpoint_host", "203.0.113.7"},
                     {"server_conf", (dir / "wgbench0.conf").string()}};
        wg::NativeBackend peers(ovrin::tandrel::config::Settings(ojson{{"data_dir", (dir / "data").string()}, {"wireguard", wgs}}));
        for (int i = 0; i < 250; ++i) peers.add_client("client" + std::to_string(i));
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string cfg = (dir / "config.yaml").string(), tok = prov["device_token"], mail = prov["email"],
                    wst = prov["ws_token"], exe = (bin / "notify").string();
        execl(exe.c_str(), "notify", "--config", cfg.c_str(), "-t", tok.c_str(), "-e", mail.c_str(), "--ws-token",
              wst.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("notify after %d s connected: VmRSS %s, VmHWM %s, CPU %.2f s\n", seconds,
                proc_field(pid, "VmRSS").c_str(), proc_field(pid, "VmHWM").c_str(), cpu_seconds(pid));
    auto msgs = ovrin::base::run({"curl", "-sS", control + "/control/status-messages"});
    try {
        ojson all = ojson::parse(msgs.out);
        std::size_t clients = 0;
        if (!all.empty()) clients = all.back()["message"].value("connected_users", ojson::array()).size();
        std::printf("status messages received by the backend: %zu (the last one lists %zu clients)\n", all.size(),
                    clients);
    } catch (const std::exception&) {
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ovrin::base::run({"bash", (src / "tools/devbackend.sh").string(), "stop", (dir / "backend").string()});
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    ovrin::base::set_stderr_logging(false);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    message_build_time();
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    fs::path src;
    if (const char* env = std::getenv("OVRIN_SRC")) {
        src = env;
    } else {  // the source folder this build was configured from
        std::ifstream cache(self.parent_path() / "CMakeCache.txt");
        std::string line;
        while (std::getline(cache, line))
            if (line.rfind("OvrinServer_SOURCE_DIR:STATIC=", 0) == 0) src = line.substr(line.find('=') + 1);
    }
    resident_memory(seconds, src, self.parent_path() / "bin");
    return 0;
}
