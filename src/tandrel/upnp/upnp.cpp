#include "tandrel/upnp/upnp.h"

#include "base/calendar.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"
#include "tandrel/upnp/port_control.h"
#include "tandrel/settings/yaml_data.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <tuple>

namespace ovrin::tandrel::upnp {

namespace {

const base::Logger& lg() {
    static const auto l = base::logger("tandrel.upnp.upnp");
    return l;
}

bool present(const ojson& entry, const char* key) {
    return entry.is_object() && entry.contains(key) && base::truthy(entry[key]);
}

// Only a boolean true or a nonzero number opens a port. A missing Active, or a text such as "yes",
// counts as inactive, and apply_ports then deletes the mapping.
bool active(const ojson& entry) {
    if (!entry.is_object() || !entry.contains("Active")) return false;
    const ojson& v = entry["Active"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v != 0;
    return false;  // a text is no answer to "should this port be open?"
}

// A whole number, also written as a numeric text.
long long whole_number(const ojson& v, const char* key) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    }
    if (v.is_string()) {
        const std::string t = base::trim(v.get<std::string>());
        long long n = 0;
        const char* b = t.data();
        if (!t.empty() && t[0] == '+') ++b;
        auto [end, ec] = std::from_chars(b, t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size() && b != end) return n;
    }
    throw std::runtime_error(std::string("invalid ") + key + ": " + base::repr(base::value_text(v)));
}

// Routers silently truncate numbers above 65535, so ports are checked here.
int port_number(const ojson& v, const char* key) {
    const long long n = whole_number(v, key);
    // The range is checked on the long long, before narrowing, so a huge number cannot wrap into a
    // valid-looking port.
    if (n < 1 || n > 65535)
        throw std::runtime_error(std::string(key) + " " + std::to_string(n) + " is out of range (1-65535)");
    return static_cast<int>(n);
}

// The identity of one port entry in results and logs. UpnpService compares tags between cycles, so
// a changed label counts as a changed port even when protocol and number stay the same.
struct Entry {
    std::string label;
    std::string protocol;
    int external = 0;
    std::string tag() const { return label + " " + protocol + "/" + std::to_string(external); }
};

// Label, protocol and external port; throws for a missing or bad ExternalPort.
Entry basics(const ojson& entry) {
    Entry e;
    e.label = port_label(entry);
    e.protocol = "TCP";
    if (entry.is_object() && entry.contains("Protocol") && !entry["Protocol"].is_null())
        e.protocol = base::upper(base::value_text(entry["Protocol"]));
    if (!entry.is_object()) throw std::runtime_error("not a port entry: " + base::value_text(entry));
    if (!entry.contains("ExternalPort")) throw std::runtime_error("missing ExternalPort");
    e.external = port_number(entry["ExternalPort"], "ExternalPort");
    return e;
}

// map_entry has only the text of the refusal to go by, so the UPnP error is looked for both by its
// number and by its name.
bool is_conflict(const std::string& error) {
    return error.find("718") != std::string::npos || error.find("ConflictInMappingEntry") != std::string::npos;
}

// Maps one active entry; throws with the error text of a refusal that stands.
void map_entry(IgdService& igd, const ojson& entry, const Entry& e, const std::optional<std::string>& local_ip) {
    const int internal = present(entry, "InternalPort") ? port_number(entry["InternalPort"], "InternalPort")
                                                        : e.external;
    std::string client;
    if (present(entry, "InternalClient"))
        client = base::value_text(entry["InternalClient"]);
    else if (local_ip)
        client = *local_ip;
    else
        throw std::runtime_error("this machine's local address is unknown");
    const std::string description = present(entry, "Description") ? base::value_text(entry["Description"]) : e.label;
    const long long lease_n = present(entry, "NewLeaseDuration")
                                  ? whole_number(entry["NewLeaseDuration"], "NewLeaseDuration")
                                  : 0;
    if (lease_n < 0 || lease_n > 0x7fffffff)
        throw std::runtime_error("NewLeaseDuration " + std::to_string(lease_n) + " is out of range");
    const int lease = static_cast<int>(lease_n);

    auto add = [&](int with_lease) {
        igd.add_port_mapping(e.external, e.protocol, internal, client, description, with_lease);
    };
    try {
        add(lease);
    } catch (const UpnpError& refused) {
        if (is_conflict(refused.what())) {
            // Held by an older mapping (ours or another machine's): take it over.
            lg()->info("port {} is already mapped ({}): taking it over", e.tag(), refused.what());
            igd.delete_port_mapping(e.external, e.protocol);
            add(lease);
        } else if (lease != 0) {
            // Some routers accept only permanent mappings.
            lg()->info("router refused a lease of {} s for {} ({}): asking for a permanent mapping", lease,
                       e.tag(), refused.what());
            add(0);
        } else {
            throw;
        }
    }
}

// Returns a reference into `doc`, not a copy: set_port_active relies on this to edit entries in
// place and then save the whole document. `doc` must outlive the reference.
ojson& entries_of(ojson& doc, const fs::path& path) {
    if (doc.is_array()) return doc;
    if (doc.is_object() && doc.contains("ports") && doc["ports"].is_array()) return doc["ports"];
    throw std::runtime_error(path.string() + ": expected a list of ports");
}

ojson read_document(const fs::path& path) {
    ojson doc = yaml::read_file(path);
    // An empty YAML file reads as null; as an empty array it passes entries_of like a list without
    // entries.
    if (doc.is_null()) doc = ojson::array();
    return doc;
}

using Summary = std::tuple<bool, std::vector<std::string>, std::vector<std::string>>;

// Reduces a result to what counts as a change. The tags are sorted, so reordering the port file
// changes nothing, and errors, via and renew_after are left out, so a difference in those alone
// does not trigger the callback.
std::optional<Summary> summary(const std::optional<ApplyResult>& r) {
    if (!r) return std::nullopt;
    Summary s{r->router, r->opened, r->closed};
    std::sort(std::get<1>(s).begin(), std::get<1>(s).end());
    std::sort(std::get<2>(s).begin(), std::get<2>(s).end());
    return s;
}

// Lenient on purpose of reading saved state: a missing key or a non-array gives an empty list, and
// elements that are not texts are skipped.
std::vector<std::string> texts(const ojson& j, const char* key) {
    std::vector<std::string> out;
    if (j.contains(key) && j[key].is_array())
        for (const auto& v : j[key])
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

std::string local_time_text() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm = base::local_calendar(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return buf;
}

ojson ApplyResult::to_json() const {
    ojson j{{"router", router}, {"opened", opened}, {"closed", closed}, {"errors", errors}};
    if (!via.empty()) j["via"] = via;
    return j;
}

// Reads back what to_json wrote, field by field: a missing or mistyped key keeps its default
// instead of throwing. renew_after stays unset, since to_json does not write it.
ApplyResult ApplyResult::from_json(const ojson& j) {
    ApplyResult r;
    r.router = j.is_object() && j.contains("router") && j["router"].is_boolean() && j["router"].get<bool>();
    if (j.is_object()) {
        r.opened = texts(j, "opened");
        r.closed = texts(j, "closed");
        r.errors = texts(j, "errors");
        if (j.contains("via") && j["via"].is_string()) r.via = j["via"].get<std::string>();
    }
    return r;
}

ojson ReleaseResult::to_json() const {
    return ojson{{"router", router}, {"released", released}, {"kept", kept}, {"errors", errors}};
}

std::string port_label(const ojson& entry) {
    if (present(entry, "Name")) return base::value_text(entry["Name"]);
    if (present(entry, "Description")) return base::value_text(entry["Description"]);
    return "?";
}

ojson load_ports(const fs::path& path) {
    ojson doc = read_document(path);
    // The list is copied out of the local `doc`. For a map file the other keys are lost here, so
    // code that writes the file back must start from read_document, as set_port_active does.
    return entries_of(doc, path);
}

void save_ports(const fs::path& path, const ojson& ports) {
    // A bare file name has no parent path, and create_directories is not to be called with an
    // empty one.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    base::write_atomic(path, yaml::dump(ports, yaml::NonAscii::Keep));
}

bool set_port_active(const fs::path& path, const std::string& name, bool active_flag) {
    ojson doc = read_document(path);
    bool matched = false;
    for (auto& entry : entries_of(doc, path)) {
        if (entry.is_object() && entry.contains("Name") && base::value_text(entry["Name"]) == name) {
            entry["Active"] = active_flag;
            matched = true;
        }
    }
    if (matched) save_ports(path, doc);
    return matched;
}

ojson ports_status(const fs::path& path) {
    ojson status = ojson::object();
    try {
        for (const auto& entry : load_ports(path))
            if (entry.is_object() && entry.contains("Name") && !entry["Name"].is_null())
                status[base::value_text(entry["Name"])] = active(entry);
    } catch (const std::exception& e) {
        lg()->warn("Could not read {}: {}", path.string(), e.what());
        return ojson::object();
    }
    return status;
}

Discovery discovery(const config::Settings& settings) {
    Discovery d;
    const ojson wait = settings.get({"upnp", "discovery_wait"});
    // The setting is in seconds and the search takes milliseconds: 2.5 becomes 2500. A value that
    // is not a number leaves the default of Discovery in place.
    if (wait.is_number()) d.wait_ms = static_cast<int>(wait.get<double>() * 1000);
    const ojson iface = settings.get({"upnp", "interface"});
    if (iface.is_string()) d.interface = iface.get<std::string>();
    const ojson url = settings.get({"upnp", "root_url"});
    if (url.is_string()) d.root_url = url.get<std::string>();
    return d;
}

// The first way that answers ends the search. Each way that fails leaves one note, and the notes
// reach `tried` only when all have failed; on success `tried` is left untouched.
Igd find_igd(const config::Settings& settings, std::string* tried) {
    std::vector<std::string> notes;
    for (const std::string& how : methods(settings)) {
        std::string why;
        if (how == "upnp") {
            if (Igd igd = find_igd_service(discovery(settings))) return igd;
            why = "UPnP: no IGD answered";
        } else if (how == "pcp" || how == "natpmp") {
            if (Igd igd = find_port_control(settings, how == "pcp" ? Method::Pcp : Method::NatPmp, &why)) {
                lg()->info("no UPnP IGD; the router answers {} ({})", igd->service_type(), igd->control_url());
                return igd;
            }
        } else {
            why = how + ": unknown way to reach the router";
        }
        notes.push_back(why);
    }
    if (tried) *tried = base::join(notes, "; ");
    return nullptr;
}

ApplyResult apply_ports(const config::Settings& settings, const fs::path& path,
                        std::optional<std::string> local_ip, Igd igd) {
    ApplyResult result;
    // Loaded before the router is looked for, so a bad port file throws before any network
    // traffic.
    const ojson ports = load_ports(path);
    std::string tried;
    if (!igd) igd = find_igd(settings, &tried);
    if (!igd) {
        std::string text = local_time_text() + ": no router with UPnP enabled.";
        if (!tried.empty()) text += " Tried: " + tried + ".";
        lg()->warn("{}", text);
        result.errors.push_back(text);
        return result;
    }
    result.router = true;
    if (igd->method() != "upnp") result.via = igd->method();
    // Looked up once for the whole cycle. If it stays empty, only active entries without an
    // InternalClient fail.
    if (!local_ip) local_ip = netutil::get_local_ip(settings);
    for (const auto& entry : ports) {
        const std::string label = port_label(entry);
        try {
            // Runs for inactive entries too, so a bad ExternalPort is reported whether or not the
            // port should be open.
            const Entry e = basics(entry);
            if (active(entry)) {
                map_entry(*igd, entry, e, local_ip);
                result.opened.push_back(e.tag());
            } else {
                // Only UpnpError is taken as "nothing to close"; other exceptions reach the outer
                // handler and are listed as errors.
                try {
                    igd->delete_port_mapping(e.external, e.protocol);
                    result.closed.push_back(e.tag());
                } catch (const UpnpError&) {
                    // Usually no such mapping: nothing to close.
                }
            }
        } catch (const std::exception& err) {
            const std::string text = label + ": " + err.what();
            lg()->error("{}", text);
            result.errors.push_back(text);
        }
    }
    // Read after the loop, because a PCP or NAT-PMP gateway tells the lifetime only when it grants
    // a mapping.
    result.renew_after = igd->renew_after();
    return result;
}

ReleaseResult release_ports(const config::Settings& settings, const fs::path& path,
                            std::optional<std::string> local_ip, Igd igd) {
    ReleaseResult result;
    ojson ports;
    try {
        ports = load_ports(path);
    } catch (const std::exception& e) {
        result.errors.push_back(e.what());
        return result;
    }
    try {
        if (!igd) igd = find_igd(settings);
    } catch (const std::exception& e) {
        lg()->warn("router lookup failed: {}", e.what());
    }
    if (!igd) return result;
    result.router = true;
    if (!local_ip) local_ip = netutil::get_local_ip(settings);
    for (const auto& entry : ports) {
        const std::string label = port_label(entry);
        try {
            const Entry e = basics(entry);
            const std::string mine =
                present(entry, "InternalClient") ? base::value_text(entry["InternalClient"]) : local_ip.value_or("");
            std::string holder;
            try {
                holder = igd->get_specific_port_mapping_entry(e.external, e.protocol);
            } catch (const UpnpError&) {
                continue;  // no such mapping, or a router that cannot tell
            }
            if (holder != mine) {
                result.kept.push_back(e.tag() + " -> " + holder);
                continue;
            }
            igd->delete_port_mapping(e.external, e.protocol);
            result.released.push_back(e.tag());
        } catch (const std::exception& err) {
            lg()->warn("while releasing port {}: {}", label, err.what());
            result.errors.push_back(label + ": " + err.what());
        }
    }
    return result;
}

// interval_ keeps the configured wait, while the interval held by ThreadService may be shortened
// by tick() for a while.
UpnpService::UpnpService(config::Settings settings, fs::path conf_path, double interval, OnChange on_change)
    : ThreadService("UpnpService", interval),
      settings_(std::move(settings)),
      conf_path_(std::move(conf_path)),
      interval_(interval),
      on_change_(std::move(on_change)) {}

// Stopped here, while the members that tick() uses still exist.
UpnpService::~UpnpService() { stop(); }

std::optional<ApplyResult> UpnpService::last_result() const {
    std::lock_guard lk(mu_);
    return last_result_;
}

void UpnpService::tick() {
    const auto before = summary(last_result());
    ApplyResult result = apply_ports(settings_, conf_path_);
    // A PCP or NAT-PMP mapping lapses at the end of the lifetime the gateway
    // granted: renew at half of it when that comes before the next cycle.
    double next = interval_;
    if (result.renew_after) next = std::min(next, std::max(*result.renew_after, MIN_RENEWAL));
    if (next != interval()) {
        lg()->info("next UPnP cycle in {} s", next);
        set_interval(next);
    }
    {
        std::lock_guard lk(mu_);
        last_result_ = result;
    }
    ojson state = result.to_json();
    lg()->info("UPnP: {}", base::dumps(state));
    using namespace std::chrono;
    state["ts"] = duration<double>(system_clock::now().time_since_epoch()).count();
    try {
        base::write_atomic(state_path(), base::dumps(state));
    } catch (const std::exception& e) {
        lg()->debug("could not save UPnP state: {}", e.what());
    }
    const auto after = summary(result);
    if (on_change_ && before && before != after) {
        lg()->info("UPnP state changed: requesting a connection mode re-check");
        try {
            on_change_(result);
        } catch (const std::exception& e) {
            lg()->warn("UPnP change callback failed: {}", e.what());
        }
    }
}

}  // namespace ovrin::tandrel::upnp
