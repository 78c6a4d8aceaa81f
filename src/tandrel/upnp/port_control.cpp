#include "tandrel/upnp/port_control.h"

#include "base/json_read.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace ovrin::tandrel::upnp {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const base::Logger& lg() {
    static const auto l = base::logger("tandrel.upnp.port_control");
    return l;
}

std::string hex(const pcp::Nonce& n) {
    std::string out;
    char two[3];
    for (uint8_t b : n) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::optional<pcp::Nonce> nonce_of(const std::string& text) {
    // Twelve bytes are written as two hex digits each, hence exactly 24 characters.
    if (text.size() != 24) return std::nullopt;
    pcp::Nonce n{};
    for (size_t i = 0; i < n.size(); ++i) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
        n[i] = static_cast<uint8_t>(v);
    }
    return n;
}

pcp::Nonce fresh_nonce() {
    pcp::Nonce n{};
    // A nonce must be hard to guess, so a failing random source ends the attempt instead of
    // leaving the nonce at zero.
    if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) throw std::runtime_error("no random bytes for a PCP nonce");
    return n;
}

// One mapping this machine holds through PCP or NAT-PMP.
struct Record {
    std::string method, gateway, client, protocol, external_ip;
    int external = 0, internal = 0;
    unsigned lifetime = 0;
    pcp::Nonce nonce{};

    // Client, internal port and nonce are left out on purpose of the key: a mapping whose target
    // has changed must still be found, so that add_port_mapping can delete it with its old values.
    bool same(const Record& o) const {
        return method == o.method && gateway == o.gateway && protocol == o.protocol && external == o.external;
    }
    ojson to_json() const {
        using namespace std::chrono;
        return ojson{{"method", method},     {"gateway", gateway},   {"client", client},
                     {"protocol", protocol}, {"external", external}, {"internal", internal},
                     {"nonce", hex(nonce)},  {"lifetime", lifetime}, {"external_ip", external_ip},
                     {"ts", duration<double>(system_clock::now().time_since_epoch()).count()}};
    }
    // Our own file, but a damaged one must not stop a cycle: what cannot be
    // read is simply not known.
    static std::optional<Record> from_json(const ojson& j) {
        try {
            Record r;
            r.method = j.at("method").get<std::string>();
            r.gateway = j.at("gateway").get<std::string>();
            r.client = j.at("client").get<std::string>();
            r.protocol = j.at("protocol").get<std::string>();
            r.external = j.at("external").get<int>();
            r.internal = j.at("internal").get<int>();
            r.lifetime = j.at("lifetime").get<unsigned>();
            // The address may be missing without spoiling the record; the fields read with at()
            // are required, and a record lacking one is dropped.
            r.external_ip = j.value("external_ip", "");
            auto n = nonce_of(j.at("nonce").get<std::string>());
            if (!n) return std::nullopt;
            r.nonce = *n;
            return r;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// The record file, read and rewritten under its lock.
class Records {
public:
    explicit Records(const fs::path& path) : path_(path) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        lock_.emplace(fs::path(path).concat(".lock"));
        if (auto text = base::read_text(path)) {
            try {
                const ojson doc = base::parse_json(*text, path.string(), base::JsonTop::Object);
                for (const auto& j : doc.at("mappings"))
                    if (auto r = Record::from_json(j)) all_.push_back(*r);
            } catch (const std::exception& e) {
                lg()->warn("{}: unreadable, starting afresh: {}", path.string(), e.what());
            }
        }
    }

    std::optional<Record> find(const Record& key) const {
        for (const auto& r : all_)
            if (r.same(key)) return r;
        return std::nullopt;
    }
    // The external address belongs to the gateway and not to a single port, so the first record
    // that has one will do.
    std::optional<Record> any_with_address(const std::string& method, const std::string& gateway) const {
        for (const auto& r : all_)
            if (r.method == method && r.gateway == gateway && !r.external_ip.empty()) return r;
        return std::nullopt;
    }
    void put(const Record& rec) {
        // Removing the old entry first keeps one record per key, so find cannot come upon an
        // outdated nonce.
        erase(rec);
        all_.push_back(rec);
        save();
    }
    void remove(const Record& key) {
        erase(key);
        save();
    }

private:
    void erase(const Record& key) {
        all_.erase(std::remove_if(all_.begin(), all_.end(), [&](const Record& r) { return r.same(key); }), all_.end());
    }
    void save() {
        ojson list = ojson::array();
        for (const auto& r : all_) list.push_back(r.to_json());
        // The whole list is written each time, so entries that could not be read at load disappear
        // from the file here.
        base::write_secret(path_, base::dumps(ojson{{"mappings", list}}) + "\n");
    }

    fs::path path_;
    std::optional<base::FileLock> lock_;
    std::vector<Record> all_;
};

std::string host_of(const std::string& url) {
    const auto start = url.find("://");
    if (start == std::string::npos) return {};
    std::string rest = url.substr(start + 3);
    // Cuts at the port or the path, whichever comes first: "router:5000/desc.xml" becomes
    // "router". With neither present the whole rest is kept.
    rest = rest.substr(0, rest.find_first_of(":/"));
    return rest;
}

Record key_of(const Gateway& g, const std::string& protocol, int external) {
    Record key;
    key.method = method_name(g.method());
    key.gateway = g.address();
    key.protocol = protocol;
    key.external = external;
    return key;
}

// What release and an inactive entry see when we hold no such mapping: the
// same "no such entry" a UPnP router answers.
Record held_or_none(const Records& records, const Record& key) {
    auto held = records.find(key);
    if (!held) throw UpnpError(714, "714 NoSuchEntryInArray");
    return *held;
}

GatewayOptions options_of(const config::Settings& s) {
    GatewayOptions o;
    const ojson gw = s.get({"upnp", "gateway"});
    if (gw.is_string()) o.gateway = gw.get<std::string>();
    // An explicit gateway setting wins over the host of root_url. With neither set the field stays
    // empty.
    if (o.gateway.empty()) {
        // A configured router is the gateway to ask as well.
        const ojson url = s.get({"upnp", "root_url"});
        if (url.is_string()) o.gateway = host_of(url.get<std::string>());
    }
    const ojson wait = s.get({"upnp", "pmp_wait"});
    // A wait that is missing, not a number, zero or negative leaves the default of GatewayOptions
    // in place.
    if (wait.is_number() && wait.get<double>() > 0) o.wait = wait.get<double>();
    return o;
}

}  // namespace

PortControlService::PortControlService(std::unique_ptr<Gateway> gateway, fs::path records)
    : gateway_(std::move(gateway)), records_(std::move(records)) {}

std::string PortControlService::service_type() const { return method_label(gateway_->method()); }
std::string PortControlService::control_url() const {
    return std::string(method_name(gateway_->method())) + "://" + gateway_->address() + ":5351";
}
std::string PortControlService::method() const { return method_name(gateway_->method()); }

std::optional<double> PortControlService::renew_after() const {
    // Nothing has been granted through this object yet, so there is no lifetime to halve.
    if (!shortest_) return std::nullopt;
    // Grants of 7200 and 3600 seconds give 1800, which leaves half the shorter lifetime for
    // another try if a renewal fails.
    return *shortest_ / 2.0;
}

// Checks the client address, settles which nonce to use, asks the gateway, and records the mapping
// only once the requested port is granted. The description is ignored, as the gateway call has no
// place for it.
void PortControlService::add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                                          const std::string& internal_client, const std::string&,
                                          int lease_seconds) {
    const std::string me = gateway_->local_address();
    if (internal_client != me)
        throw std::runtime_error(service_type() + " maps only this machine's own address (" + me + "), not " +
                                 internal_client);
    // A UPnP lease of 0 means permanent, but a lifetime of 0 sent to the gateway would delete the
    // mapping, so it is replaced by PERMANENT_LIFETIME.
    const unsigned lifetime = lease_seconds > 0 ? static_cast<unsigned>(lease_seconds) : PERMANENT_LIFETIME;
    // Stays in scope until the method returns, so the lock also covers the exchanges with the
    // gateway and no other holder can change the record in between.
    Records records(records_);
    Record rec = key_of(*gateway_, protocol, external_port);
    rec.client = me;
    rec.internal = internal_port;
    // A renewal carries the nonce of the mapping it renews.
    const auto held = records.find(rec);
    // The same external port now leading to another internal port or client address is a new
    // mapping: the old one is given up with its own nonce, and the new one gets a fresh nonce.
    // Failing to delete the old one is only logged, and the request goes ahead.
    if (held && held->internal == internal_port && held->client == me) {
        rec.nonce = held->nonce;
    } else {
        if (held) {
            try {
                gateway_->map(protocol, held->internal, held->external, 0, held->nonce);
            } catch (const std::exception& e) {
                lg()->info("could not delete the old mapping of {}/{}: {}", protocol, external_port, e.what());
            }
        }
        rec.nonce = fresh_nonce();
    }
    // If this throws, the record file keeps its earlier contents, since nothing has been written
    // yet.
    const Granted g = gateway_->map(protocol, internal_port, external_port, lifetime, rec.nonce);
    if (g.external_port != external_port) {
        // Clients are told the port of the port file: another one is of no use.
        try {
            // Lifetime 0 with the nonce just used gives back the port nobody asked for. If that
            // fails it is only logged, so the caller still gets the error about the wrong port.
            gateway_->map(protocol, internal_port, g.external_port, 0, rec.nonce);
        } catch (const std::exception& e) {
            lg()->info("could not give back external port {}: {}", g.external_port, e.what());
        }
        // Any earlier record for the requested port goes too, because the gateway has just
        // answered that request with a different port.
        records.remove(rec);
        throw std::runtime_error("the gateway offered external port " + std::to_string(g.external_port) +
                                 " instead of " + std::to_string(external_port));
    }
    // The granted lifetime is stored, not the requested one, as the gateway may shorten it and
    // renewals must follow what it gave.
    rec.lifetime = g.lifetime;
    rec.external_ip = g.external_ip;
    records.put(rec);
    // The minimum is kept over all grants made through this object, so one renewal time suits
    // every mapping; a later, longer grant does not raise it.
    shortest_ = std::min(shortest_.value_or(g.lifetime), g.lifetime);
    // A grant without an address leaves the one already known in place.
    if (!g.external_ip.empty()) external_ip_ = g.external_ip;
    lg()->info("{}: {}/{} mapped to {}:{} for {} s", service_type(), protocol, external_port, me, internal_port,
               g.lifetime);
}

void PortControlService::delete_port_mapping(int external_port, const std::string& protocol) {
    Records records(records_);
    const Record key = key_of(*gateway_, protocol, external_port);
    const Record held = held_or_none(records, key);
    // The gateway is asked before the record is dropped. Should the call throw, the nonce is still
    // on file and the release can be tried again.
    gateway_->map(protocol, held.internal, held.external, 0, held.nonce);
    records.remove(key);
    lg()->info("{}: {}/{} released", service_type(), protocol, external_port);
}

// Answers from the record file without asking the gateway, so it tells what this machine holds; a
// mapping made by another host shows up as error 714.
std::string PortControlService::get_specific_port_mapping_entry(int external_port, const std::string& protocol) {
    return held_or_none(Records(records_), key_of(*gateway_, protocol, external_port)).client;
}

std::string PortControlService::get_external_ip_address() {
    // The address from this object's latest grant that named one comes first and saves an exchange
    // with the gateway.
    if (!external_ip_.empty()) return external_ip_;
    if (auto ip = gateway_->external_address()) return *ip;
    // PCP tells the address only with a mapping: the one the cycle made, else
    // NAT-PMP's own question, which most PCP gateways also answer.
    if (auto rec = Records(records_).any_with_address(method(), gateway_->address())) return rec->external_ip;
    // Only a PCP service goes on to this step. The same gateway address is used, and the other
    // options keep their defaults. If this fails as well, the caller gets an empty string.
    if (gateway_->method() == Method::Pcp) {
        GatewayOptions o;
        o.gateway = gateway_->address();
        if (auto natpmp = open_gateway(Method::NatPmp, o))
            if (auto ip = natpmp->external_address()) return *ip;
    }
    return {};
}

std::vector<std::string> methods(const config::Settings& settings) {
    const ojson v = settings.get({"upnp", "methods"});
    // A setting that is not a list means all three methods in this order. A list is taken in its
    // own order without its non-string entries, so an empty list gives no methods at all.
    if (!v.is_array()) return {"upnp", "pcp", "natpmp"};
    std::vector<std::string> out;
    for (const auto& m : v)
        if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

Igd find_port_control(const config::Settings& settings, Method method, std::string* why) {
    auto gateway = open_gateway(method, options_of(settings), why);
    // Null tells the caller that this method is not available; the why pointer is handed to
    // open_gateway for the reason.
    if (!gateway) return nullptr;
    // Services made from the same settings share one record file, so a later run can renew or
    // release what an earlier one mapped.
    return std::make_shared<PortControlService>(std::move(gateway), settings.data_dir() / PORT_CONTROL_FILE);
}

}  // namespace ovrin::tandrel::upnp
