/*
 * Compares the router's WAN address with the one a DNS name resolves to and sends an update when
 * they differ, again and again until a signal arrives. check() uses the functions in CheckSources
 * in turn: router, resolver, update. A failure in the first two ends the check, a failed update
 * does not. run_forever() drives it from a single-threaded io_context, so the timer and signal
 * handlers share one flag without locking. Exception text passes through masked() before it is
 * logged, because it may hold the token.
 */
#include "tandrel/DDNS/DDNS.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "tandrel/upnp/upnp.h"

namespace ovrin::tandrel::DDNS {

namespace asio = boost::asio;

namespace {

const base::Logger& log() {
    static const auto l = base::logger("tandrel.DDNS.DDNS");
    return l;
}

}  // namespace

CheckSources CheckSources::real(const config::Settings& settings) {
    CheckSources s;
    // Captured by value, because the stored function can outlive the reference passed in.
    s.find_router = [settings] { return find_wan_ip_router(settings); };
    s.resolve = resolve_ipv4;
    const double timeout = update_timeout(settings);
    s.send = [timeout](const UpdateRequest& r) { return send_update(r, timeout); };
    return s;
}

double check_interval(const config::Settings& settings) {
    config::ojson v = settings.get({"ddns", "interval"});
    // Zero and negative values fall back too, so a 0 cannot make the checks run back to back.
    return v.is_number() && v.get<double>() > 0 ? v.get<double>() : CHECK_INTERVAL;
}

DdnsUpdater::DdnsUpdater(const config::Settings& settings, const DdnsConfig& config)
    : DdnsUpdater(config, UpdateRequest(update_url(settings), config), CheckSources::real(settings),
                  check_interval(settings)) {}

DdnsUpdater::DdnsUpdater(const DdnsConfig& config, UpdateRequest request, CheckSources sources, double interval)
    : config_(config), request_(std::move(request)), sources_(std::move(sources)), interval_(interval) {}

CheckResult DdnsUpdater::check() {
    CheckResult result;
    upnp::Igd router;
    try {
        router = sources_.find_router();
    } catch (const std::exception& e) {
        log()->error("router lookup failed: {}", request_.masked(e.what()));
    }
    // A lookup that threw and one that found nothing both arrive here with a null router.
    if (!router) {
        log()->warn("{}: There is no router with upnp enabled.", upnp::local_time_text());
        return result;
    }
    result.router = true;
    std::string wan;
    try {
        result.zone_ip = sources_.resolve(config_.zone);
        wan = base::trim(router->get_external_ip_address());
        // An IGD without a WAN address answers an empty one: nothing to compare.
        if (wan.empty()) throw std::runtime_error("the router reports no WAN address");
    } catch (const std::exception& e) {
        log()->error("{}", request_.masked(e.what()));
        return result;
    }
    if (*result.zone_ip != wan) {
        // Set before sending, so it stays true when send throws.
        result.update_sent = true;
        try {
            UpdateAnswer answer = sources_.send(request_);
            log()->info("{}", request_.masked(base::trim(answer.body)));
        } catch (const std::exception& e) {
            log()->error("{}", request_.masked(e.what()));
        }
    }
    result.current_ip = wan;
    const std::string line = "Current IP: " + wan;
    std::cout << line << std::endl;
    log()->info("{}", line);
    return result;
}

void DdnsUpdater::run_forever() {
    asio::io_context io(1);
    asio::steady_timer timer(io);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stopping = true;
        // With the signal wait used up and the timer wait cancelled, no work is left and io.run()
        // returns.
        timer.cancel();
    });
    // Fractions of a second survive the cast: 0.5 becomes 500 ms.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_));
    std::function<void()> cycle = [&] {
        check();
        if (stopping) return;
        timer.expires_after(period);
        timer.async_wait([&](const boost::system::error_code& ec) {
            // cancel() cannot recall a handler already queued with success, so the flag is tested
            // as well as ec.
            if (!ec && !stopping) cycle();
        });
    };
    asio::post(io, cycle);
    io.run();
}

}  // namespace ovrin::tandrel::DDNS
