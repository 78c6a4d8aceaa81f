// The dynamic DNS updater: every two minutes it reads the router's WAN address
// through UPnP, compares it with the address the DNS name resolves to, and
// when they differ sends the dynv6 update request (built once at start; the
// address read from the router is not put into it). A failed check is logged
// and the next one comes on time: nothing in a check ends the updater.
//
// Settings read here (config.yaml, optional):
//   ddns / interval   seconds between two checks (default 120)
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tandrel/DDNS/api_DDNS.h"

namespace ovrin::tandrel::DDNS {

inline constexpr double CHECK_INTERVAL = 120.0;

// Where a check gets its answers; the defaults are the real router, resolver
// and dynv6. Tests put their own in.
struct CheckSources {
    std::function<upnp::Igd()> find_router;
    std::function<std::string(const std::string& zone)> resolve;
    std::function<UpdateAnswer(const UpdateRequest&)> send;

    static CheckSources real(const config::Settings& settings);
};

// What one check saw and did.
struct CheckResult {
    bool router = false;                     // a router with a WANIPConnection service answered
    std::optional<std::string> current_ip;   // the router's WAN address, when both lookups worked
    std::optional<std::string> zone_ip;      // what the name resolved to
    bool update_sent = false;                // the update request went out (whatever its answer)
};

class DdnsUpdater {
public:
    DdnsUpdater(const config::Settings& settings, const DdnsConfig& config);
    DdnsUpdater(const DdnsConfig& config, UpdateRequest request, CheckSources sources, double interval);

    // One check; never throws.
    CheckResult check();
    // One check at once and then one every interval, on one thread, until
    // SIGINT or SIGTERM arrives (a check under way is finished first).
    void run_forever();

    double interval() const { return interval_; }

private:
    DdnsConfig config_;
    UpdateRequest request_;
    CheckSources sources_;
    double interval_;
};

// ddns / interval, else CHECK_INTERVAL.
double check_interval(const config::Settings& settings);

}  // namespace ovrin::tandrel::DDNS
