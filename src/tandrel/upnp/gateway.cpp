#include "tandrel/upnp/gateway.h"

#include "base/inet.h"
#include "base/log.h"
#include "base/sockets.h"
#include "tandrel/upnp/natpmp.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <natpmp.h>

#include <array>
#include <chrono>
#include <cmath>

namespace ovrin::tandrel::upnp {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const base::Logger& lg() {
    static const auto l = base::logger("tandrel.upnp.gateway");
    return l;
}

// %g drops trailing zeros: 2.0 gives "2" and 0.5 gives "0.5".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// What a receive gave: a datagram from the gateway, nothing before the time,
// or the gateway's host saying that nobody listens on the port.
enum class Got { Datagram, Nothing, Refused };

// Sends the request, then again after 250 ms, 500 ms, 1 s, ... until an answer
// that `parse` accepts arrives or `wait` seconds have passed. Datagrams that
// `parse` rejects are dropped: a stray or forged datagram must not end an
// exchange that the real answer would still complete.
template <class Send, class Receive, class Parse>
auto exchange(const std::string& who, double wait, Send send, Receive receive, Parse parse)
    -> decltype(parse(std::span<const uint8_t>{})) {
    // Fixed once, so neither resends nor dropped datagrams stretch the wait. With 2 s the request
    // goes out at about 0, 250, 750 and 1750 ms; the next would be due at 3750 ms, after the
    // deadline. A wait of zero or less sends nothing and ends in the "no answer" error.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    auto next_send = Clock::now();
    auto delay = std::chrono::milliseconds(250);
    std::string ignored;
    // The spare 4 bytes let a datagram that is too long still show a size above MAX_MESSAGE after
    // it is cut to the buffer.
    std::array<uint8_t, pcp::MAX_MESSAGE + 4> buf{};
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (now >= next_send) {
            if (!send()) throw GatewayError(who + ": connection refused");
            next_send = now + delay;
            delay *= 2;
        }
        size_t size = 0;
        // Waits for the next resend or the deadline, whichever comes first. Nothing can also come
        // back early, for instance after a datagram from elsewhere; the loop then goes on waiting
        // without an extra send, because next_send has not been reached.
        switch (receive(std::min(next_send, deadline), buf, size)) {
        case Got::Refused:
            throw GatewayError(who + ": connection refused");
        case Got::Nothing:
            continue;
        case Got::Datagram:
            break;
        }
        try {
            // Only BadAnswer keeps the loop going. An answer that parses but carries an error
            // result is returned like any other, so callers must look at its result themselves.
            return parse(std::span<const uint8_t>(buf.data(), size));
        } catch (const pcp::BadAnswer& e) {
            ignored = e.what();
        } catch (const natpmp::BadAnswer& e) {
            ignored = e.what();
        }
        lg()->debug("{}: ignored a datagram: {}", who, ignored);
    }
    std::string text = who + ": no answer within " + seconds_text(wait) + " s";
    // Only the last rejection is kept, which tells a silent gateway from one whose answers were
    // unusable.
    if (!ignored.empty()) text += " (ignored an invalid one: " + ignored + ")";
    throw GatewayError(text);
}

// Case matters: "udp" throws. Both map methods call this before they send anything.
uint8_t iana_protocol(const std::string& protocol) {
    if (protocol == "UDP") return 17;
    if (protocol == "TCP") return 6;
    throw GatewayError("protocol " + protocol + " cannot be mapped");
}

class PcpGateway final : public Gateway {
public:
    // The address must be IPv4 text; otherwise Asio throws its own exception, not a GatewayError,
    // and open_gateway turns that into a reason.
    PcpGateway(const std::string& gateway, double wait)
        : gateway_(asio::ip::make_address_v4(gateway), pcp::PORT), wait_(wait), who_("PCP at " + gateway) {
        socket_.open(udp::v4());
        // Connected: the system delivers only datagrams from the gateway's
        // address and port, and tells us when nothing listens there.
        socket_.connect(gateway_);
        // Readable only after connect, when the system has chosen the local address for this
        // route. PCP requests carry it, and it is not read again later.
        client_ = socket_.local_endpoint().address().to_v4().to_bytes();
    }

    Method method() const override { return Method::Pcp; }
    std::string address() const override { return gateway_.address().to_string(); }
    std::string local_address() const override { return asio::ip::address_v4(client_).to_string(); }

    pcp::Answer announce() {
        const pcp::Bytes request = pcp::announce_request(client_);
        return ask(request, [](std::span<const uint8_t> d) { return pcp::parse_answer(d, pcp::ANNOUNCE); });
    }

    Granted map(const std::string& protocol, int internal_port, int external_port, unsigned lifetime,
                const pcp::Nonce& nonce) override {
        pcp::MapRequest r;
        r.protocol = iana_protocol(protocol);
        // The casts keep the low 16 bits, so 65536 would become 0; callers must pass ports from 0
        // to 65535.
        r.internal_port = static_cast<uint16_t>(internal_port);
        r.external_port = static_cast<uint16_t>(external_port);
        r.lifetime = lifetime;
        r.nonce = nonce;
        r.client = client_;
        const pcp::Bytes request = pcp::map_request(r);
        const pcp::Answer a = ask(request, [&r](std::span<const uint8_t> d) { return pcp::parse_answer(d, pcp::MAP, &r); });
        // A refusal is a valid answer, so it ends the call at once without more resends.
        if (a.result != pcp::SUCCESS) throw GatewayError(who_ + " refused the mapping: " + pcp::result_text(a.result));
        // The gateway may grant another port or lifetime than the one asked for, so callers must
        // go by these values.
        return Granted{a.external_port, a.lifetime, a.external_ip};
    }

    // No request is made here; with PCP the external address comes with each granted mapping.
    std::optional<std::string> external_address() override { return std::nullopt; }

private:
    template <class Parse>
    auto ask(const pcp::Bytes& request, Parse parse) -> decltype(parse(std::span<const uint8_t>{})) {
        auto send = [&] {
            boost::system::error_code ec;
            socket_.send(asio::buffer(request), 0, ec);
            // Only a refusal stops the exchange. Other send errors, such as an unreachable
            // network, count as sent and are tried again on the schedule until the deadline. On a
            // connected UDP socket the refusal may stem from an earlier datagram.
            return ec != asio::error::connection_refused;
        };
        auto receive = [&](Clock::time_point until, auto& buf, size_t& size) {
            bool done = false;
            boost::system::error_code ec;
            udp::endpoint from;
            socket_.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& e, size_t n) {
                done = true;
                ec = e;
                size = n;
            });
            // A context that has run out of work stays stopped until restarted, and without this a
            // second receive would return at once.
            io_.restart();
            io_.run_until(until);
            if (!done) {
                // The pending handler refers to done, ec, from and size in this call. Cancelling
                // and then running the context makes it finish before they go out of scope;
                // returning without that would let a later run write to dead variables.
                socket_.cancel();
                io_.restart();
                io_.run();
                return Got::Nothing;
            }
            if (ec == asio::error::connection_refused) return Got::Refused;
            // Any other receive error is treated as silence, so the resends go on.
            if (ec || from != gateway_) return Got::Nothing;
            return Got::Datagram;
        };
        return exchange(who_, wait_, send, receive, parse);
    }

    // Declared before socket_, which is built on it and must be destroyed first.
    asio::io_context io_;
    udp::socket socket_{io_};
    udp::endpoint gateway_;
    pcp::Ipv4 client_{};
    double wait_;
    std::string who_;
};

class NatPmpGateway final : public Gateway {
public:
    NatPmpGateway(const std::string& gateway, double wait) : wait_(wait), who_("NAT-PMP at " + gateway) {
        const auto forced = base::parse_ipv4(gateway);
        if (!forced) throw GatewayError(who_ + ": not an IPv4 address");
        base::start_sockets();
        // libnatpmp opens a UDP socket connected to the gateway's port.
        if (initnatpmp(&p_, 1, base::network_order(*forced)) < 0) throw GatewayError(who_ + ": cannot open a socket");
        if (auto me = base::socket_local_address(p_.s)) local_ = base::ipv4_text(*me);
        gateway_ = gateway;
    }
    ~NatPmpGateway() override { closenatpmp(&p_); }
    NatPmpGateway(const NatPmpGateway&) = delete;
    NatPmpGateway& operator=(const NatPmpGateway&) = delete;

    Method method() const override { return Method::NatPmp; }
    std::string address() const override { return gateway_; }
    std::string local_address() const override { return local_; }

    // Serves both as the opening probe and as the source of external_address.
    natpmp::Answer public_address() {
        return ask([this] { return sendpublicaddressrequest(&p_) >= 0; },
                   [](std::span<const uint8_t> d) { return natpmp::parse_answer(d, natpmp::PUBLIC_ADDRESS); });
    }

    Granted map(const std::string& protocol, int internal_port, int external_port, unsigned lifetime,
                const pcp::Nonce&) override {
        // Called only for its exception on an unknown protocol; without it, anything but "UDP"
        // would be mapped as TCP.
        iana_protocol(protocol);
        const uint8_t op = protocol == "UDP" ? natpmp::MAP_UDP : natpmp::MAP_TCP;
        const auto internal = static_cast<uint16_t>(internal_port);
        // A deletion names no external port.
        const auto external = static_cast<uint16_t>(lifetime ? external_port : 0);
        const natpmp::Answer a = ask(
            [&] {
                return sendnewportmappingrequest(&p_, op == natpmp::MAP_UDP ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP,
                                                 internal, external, lifetime) >= 0;
            },
            [&](std::span<const uint8_t> d) {
                // The parser is given only the operation and the internal port, which a deletion
                // and a later mapping of the same port share. The lifetime tells them apart: a
                // late deletion answer with lifetime 0, arriving while 3600 s are being asked for,
                // is thrown out as BadAnswer and the exchange waits for the real one. Error
                // results skip these tests and are returned.
                natpmp::Answer got = natpmp::parse_answer(d, op, internal);
                if (got.result == natpmp::SUCCESS) {
                    if (lifetime == 0 && got.lifetime != 0)
                        throw natpmp::BadAnswer("deletion answered with a lifetime of " + std::to_string(got.lifetime));
                    if (lifetime != 0 && (got.lifetime == 0 || got.external_port == 0))
                        throw natpmp::BadAnswer("mapping granted with no lifetime or port");
                }
                return got;
            });
        if (a.result != natpmp::SUCCESS)
            throw GatewayError(who_ + " refused the mapping: " + natpmp::result_text(a.result));
        return Granted{a.external_port, a.lifetime, {}};
    }

    std::optional<std::string> external_address() override {
        const natpmp::Answer a = public_address();
        // Empty means the gateway answered without giving an address; no answer at all leaves as a
        // GatewayError from ask.
        if (a.result != natpmp::SUCCESS || a.public_ip.empty()) return std::nullopt;
        return a.public_ip;
    }

private:
    template <class Send, class Parse>
    auto ask(Send send_request, Parse parse) -> decltype(parse(std::span<const uint8_t>{})) {
        auto send = [&] {
            base::clear_socket_error();
            return send_request() || !base::socket_error_is_refusal();
        };
        auto receive = [&](Clock::time_point until, auto& buf, size_t& size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            const base::Received r =
                base::receive_datagram(p_.s, buf, static_cast<int>(std::max<long long>(left, 0) + 1));
            if (r.got == base::Received::Got::refused) return Got::Refused;
            if (r.got != base::Received::Got::datagram || r.from != base::host_order(p_.gateway) ||
                r.port != natpmp::PORT)
                return Got::Nothing;
            size = r.size;
            return Got::Datagram;
        };
        return exchange(who_, wait_, send, receive, parse);
    }

    natpmp_t p_{};
    double wait_;
    std::string who_;
    std::string gateway_;
    std::string local_;
};

}  // namespace

const char* method_label(Method m) { return m == Method::Pcp ? "PCP" : "NAT-PMP"; }
const char* method_name(Method m) { return m == Method::Pcp ? "pcp" : "natpmp"; }

std::string default_gateway() {
    base::start_sockets();
    natpmp_t p{};
    if (initnatpmp(&p, 0, 0) < 0) return {};
    const std::string text = base::ipv4_text(base::host_order(p.gateway));
    closenatpmp(&p);
    return text;
}

// Failures of the exchange and of Asio become a null result with a reason, not an exception. On
// each failed path the local object is destroyed, which closes its socket.
std::unique_ptr<Gateway> open_gateway(Method method, const GatewayOptions& options, std::string* why) {
    const std::string address = options.gateway.empty() ? default_gateway() : options.gateway;
    auto fail = [&](const std::string& text) -> std::unique_ptr<Gateway> {
        if (why) *why = text;
        return nullptr;
    };
    if (address.empty()) return fail(std::string(method_label(method)) + ": no default gateway");
    try {
        if (method == Method::Pcp) {
            auto g = std::make_unique<PcpGateway>(address, options.wait);
            const pcp::Answer a = g->announce();
            // Tested before the result, so that a gateway knowing only the older protocol gets
            // this clearer reason.
            if (a.older_version) return fail("PCP at " + address + ": the gateway speaks only NAT-PMP");
            if (a.result != pcp::SUCCESS) return fail("PCP at " + address + ": " + pcp::result_text(a.result));
            return g;
        }
        auto g = std::make_unique<NatPmpGateway>(address, options.wait);
        const natpmp::Answer a = g->public_address();
        if (a.result == natpmp::UNSUPPORTED_VERSION || a.result == 5)
            return fail("NAT-PMP at " + address + ": " + natpmp::result_text(a.result));
        // Any other result, even an error, still shows that the gateway answers NAT-PMP, so the
        // object is handed out and map reports its own refusals.
        return g;
    } catch (const GatewayError& e) {
        return fail(e.what());
    } catch (const std::exception& e) {
        // These texts do not name the gateway, unlike those of GatewayError, so the method and
        // address are put in front.
        return fail(std::string(method_label(method)) + " at " + address + ": " + e.what());
    }
}

}  // namespace ovrin::tandrel::upnp
