// Time of one UPnP mapping cycle and of one reachability diagnosis against a
// real router. Needs the router test world: run bench/upnp_world.sh (as root),
// which builds the namespaces, starts miniupnpd and runs this program inside
// the server's namespace with OVRIN_WORLD_CONFIG set.
#include "tandrel/upnp/upnp.h"
#include "tandrel/websocket/check_router_public_ip.h"

#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace ovrin::tandrel;

template <class F>
double millis(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    const char* conf = std::getenv("OVRIN_WORLD_CONFIG");
    if (!conf) {
        std::fprintf(stderr, "bench_upnp runs inside the router world: use bench/upnp_world.sh\n");
        return 2;
    }
    ovrin::base::set_stderr_logging(false);
    const config::Settings searching = config::Settings::load(conf);
    config::ojson direct_data = searching.data();
    direct_data["upnp"]["root_url"] = std::getenv("OVRIN_WORLD_ROOT_URL") ? std::getenv("OVRIN_WORLD_ROOT_URL") : "";
    const config::Settings direct(direct_data);

    for (int round = 1; round <= 3; ++round) {
        upnp::ApplyResult r;
        const double searched = millis([&] { r = upnp::apply_ports(searching, searching.upnp_conf()); });
        const double by_url = millis([&] { r = upnp::apply_ports(direct, direct.upnp_conf()); });
        websocket::Diagnosis d;
        const double diag = millis([&] { d = websocket::diagnose(searching); });
        std::printf("round %d: apply_ports %.1f ms (with SSDP search), %.1f ms (root URL, no search); "
                    "diagnose %.1f ms -> %s; opened %zu, errors %zu\n",
                    round, searched, by_url, diag, d.classification.c_str(), r.opened.size(), r.errors.size());
    }
    upnp::ReleaseResult rel;
    const double release = millis([&] { rel = upnp::release_ports(searching, searching.upnp_conf()); });
    std::printf("release_ports %.1f ms (released %zu)\n", release, rel.released.size());
    return 0;
}
