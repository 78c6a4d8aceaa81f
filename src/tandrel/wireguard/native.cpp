#include "tandrel/wireguard/native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/json_read.h"
#include "base/files.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/platform.h"
#include "base/text.h"
#include "tandrel/system/netutil.h"
#include "tandrel/wireguard/keys.h"
#include "tandrel/wireguard/pairing.h"
#include "tandrel/wireguard/registry_text.h"
#include "tandrel/wireguard/tunnel.h"

namespace ovrin::tandrel::wireguard {

namespace {

base::Logger log() { return base::logger("tandrel.wireguard.native"); }

std::mutex g_lookup_mu;
PublicIpLookup g_lookup;

// One mutex per server .conf, shared by every backend object of the process:
// get_backend hands out a new object on each call.
std::mutex& conf_mutex(const fs::path& server_conf) {
    static std::mutex registry_mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lk(registry_mu);
    auto& m = mutexes[fs::absolute(server_conf).lexically_normal().string()];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Files as this process last read or wrote them, parsed. Every add, removal
// and client listing reads the whole server file and clients.json, and with a
// few hundred clients parsing them is most of an add's own work. An entry is
// used only while its check still matches the file; `take` hands the parsed
// copy over to a change, which puts the changed one back when it saves.
// Nothing is kept once keep_parsed_files(false) has been called.
std::atomic<bool> keeping{true};

template <class Check, class T>
class SeenFiles {
public:
    std::optional<T> get(const fs::path& path, const Check& check, bool take = false) {
        std::lock_guard lk(mu_);
        auto it = seen_.find(path.string());
        if (it == seen_.end() || !(it->second.first == check)) return std::nullopt;
        if (!take) return it->second.second;
        std::optional<T> out(std::move(it->second.second));
        seen_.erase(it);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    // Copies a value handed as an lvalue only when it is kept: in the agent,
    // which keeps nothing, a copy of clients.json on every read was pure cost.
    template <class V>
    void put(const fs::path& path, Check check, V&& value) {
        if (!keeping.load()) return;
        std::lock_guard lk(mu_);
        seen_.insert_or_assign(path.string(), std::pair<Check, T>(std::move(check), T(std::forward<V>(value))));
    }

private:
    std::mutex mu_;
    std::map<std::string, std::pair<Check, T>> seen_;
};

// clients.json is checked by its stamp: same inode, size and change times.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The stamp each clients.json had when this process last wrote it. While the
// file still has it, its text is the registry's written form, and one client
// added or removed is an edit of that text (registry_text). A few bytes per
// file, kept whether or not parsed copies are.
class WrittenStamps {
public:
    void put(const fs::path& path, const FileStamp& stamp) {
        std::lock_guard lk(mu_);
        stamps_.insert_or_assign(path.string(), stamp);
    }
    bool ours(const fs::path& path, const FileStamp& stamp) {
        std::lock_guard lk(mu_);
        auto it = stamps_.find(path.string());
        return it != stamps_.end() && it->second == stamp;
    }

private:
    std::mutex mu_;
    std::map<std::string, FileStamp> stamps_;
};

WrittenStamps& written_registries() {
    static WrittenStamps stamps;
    return stamps;
}

SeenFiles<FileStamp, ojson>& registry_cache() {
    static SeenFiles<FileStamp, ojson> cache;
    return cache;
}

// The server file is the source of truth, and an edit within the resolution of
// the file times could keep its stamp: it is read every time, and only the
// parsing is spared while its text is the one seen last.
SeenFiles<std::string, WGConfig>& server_cache() {
    static SeenFiles<std::string, WGConfig> cache;
    return cache;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// IPv4 address (host order) of "a.b.c.d" or "a.b.c.d/n"; prefix 32 without "/n".
struct V4 {
    uint32_t addr = 0;
    int prefix = 32;
};

std::optional<V4> parse_v4(const std::string& text) {
    std::string s = base::trim(text);
    V4 v;
    auto slash = s.find('/');
    std::string host = s.substr(0, slash);
    if (slash != std::string::npos) {
        std::string p = s.substr(slash + 1);
        if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), ::isdigit)) return std::nullopt;
        v.prefix = base::whole_number<int>(p).value_or(33);
        if (v.prefix > 32) return std::nullopt;
    }
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    v.addr = ntohl(a.s_addr);
    return v;
}

std::string v4_text(uint32_t addr) {
    in_addr a{};
    a.s_addr = htonl(addr);
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The lowest free host address of the server's network, with its prefix.
V4 next_address(const WGConfig& cfg) {
    std::string address = cfg.get("Address", "");
    std::string first = base::trim(base::split(address, ',')[0]);
    if (first.empty()) throw WireGuardError("El .conf del servidor no tiene 'Address'.");
    if (first.find(':') != std::string::npos)
        throw WireGuardError("Solo se soporta IPv4 en la direccion del servidor.");
    auto server = parse_v4(first);
    if (!server) throw WireGuardError("Direccion del servidor no valida: " + base::repr(first));

    // Sorted once and walked beside the candidates: thousands of peers.
    std::vector<uint32_t> used{server->addr};
    for (const auto& p : cfg.peers) {
        for (const auto& item : base::split(p.get("AllowedIPs", ""), ',')) {
            if (auto a = parse_v4(item)) used.push_back(a->addr);
        }
    }
    std::sort(used.begin(), used.end());
    uint32_t mask = server->prefix == 0 ? 0 : ~uint32_t{0} << (32 - server->prefix);
    uint64_t net = server->addr & mask;
    uint64_t last = net | ~mask;
    uint64_t lo = net, hi = last;
    if (server->prefix < 31) {  // network and broadcast addresses are no hosts
        ++lo;
        --hi;
    }
    auto taken = used.begin();
    for (uint64_t a = lo; a <= hi; ++a) {
        while (taken != used.end() && *taken < a) ++taken;
        if (taken == used.end() || *taken != a) return V4{static_cast<uint32_t>(a), server->prefix};
    }
    throw WireGuardError("No quedan direcciones libres en la red del servidor.");
}

// A secret handed to `wg` by file name. On Linux the file has no name on any
// disk: a memory file that `wg` opens through this process's descriptor, so a
// run killed at any moment leaves no key behind. Elsewhere an owner-only file
// from creation, removed when the object goes.
class SecretTempFile {
public:
    SecretTempFile(const std::string& prefix, const std::string& suffix, const std::string& content) {
#ifdef __linux__
        fd_ = ::memfd_create(prefix.c_str(), MFD_CLOEXEC);
        if (fd_ >= 0) {
            ::fchmod(fd_, 0600);
            if (!base::write_all(fd_, content)) {
                int e = errno;
                ::close(fd_);
                throw std::system_error(e, std::generic_category(), "cannot write a memory file");
            }
            path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
            return;
        }
#endif
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX" + suffix;
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
        path_ = buf.data();
        ::fchmod(fd, 0600);
        if (!base::write_all(fd, content)) {
            int e = errno;
            ::close(fd);
            ::unlink(path_.c_str());
            throw std::system_error(e, std::generic_category(), "cannot write a temporary file");
        }
        ::close(fd);
    }
    ~SecretTempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        else
            ::unlink(path_.c_str());
    }
    SecretTempFile(const SecretTempFile&) = delete;
    SecretTempFile& operator=(const SecretTempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;  // the memory file, kept open while `wg` may read it
};

// `wg genkey` or `wg pubkey` started now and read when the key is needed, so
// the tool runs while the caller goes on; without `wg` the key is computed here
// at once, as genkey() and pubkey() do. A tool that could not be started is
// reported when its key is asked for, in the place the key is needed.
class KeyJob {
public:
    static KeyJob genkey() {
        KeyJob job;
        if (find_wg()) job.start({"genkey"}, std::nullopt);
        else job.compute([] { return x25519_private_key(); });
        return job;
    }
    static KeyJob pubkey(const std::string& private_key) {
        KeyJob job;
        if (find_wg()) job.start({"pubkey"}, private_key + "\n");
        else job.compute([&] { return x25519_public_key(private_key); });
        return job;
    }
    std::string get() {
        if (ready_) return *ready_;
        if (!failure_.empty()) throw std::runtime_error(failure_);
        base::RunResult r = tool_.wait();
        if (!r.ok()) throw WgProcessError(args_, std::move(r));
        return base::trim(r.out);
    }

private:
    void start(std::vector<std::string> args, const std::optional<std::string>& input) {
        args_ = std::move(args);
        try {
            tool_ = start_wg(args_, input);
        } catch (const std::exception& e) {
            fail(e);
        }
    }
    void compute(const std::function<std::string()>& make) {
        try {
            ready_ = make();
        } catch (const std::exception& e) {
            fail(e);
        }
    }
    void fail(const std::exception& e) {
        failure_ = e.what();
        if (failure_.empty()) failure_ = "the key could not be made";
    }

    std::vector<std::string> args_;
    base::StartedTool tool_;
    std::optional<std::string> ready_;
    std::string failure_;
};

// Reads a whole file; nullopt when it cannot be opened or read. `stamp`, when
// given, gets the stamp of the file read (taken from the open file, so the two
// belong together).
std::optional<std::string> read_whole(const fs::path& path, FileStamp* stamp = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    bool stated = ::fstat(fd, &st) == 0;
    if (stamp && !stated) {
        ::close(fd);
        return std::nullopt;
    }
    if (stamp) *stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    if (stated && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string first_allowed(const std::string& allowed) {
    if (allowed == "(none)" || allowed.empty()) return "-";
    return allowed.substr(0, allowed.find('/'));
}

int64_t field_int(const std::string& s) {
    return base::whole_number<int64_t>(s).value_or(0);
}

int64_t remembered(const ojson& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("last_handshake");
    return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Writes `text` to `tmp` and renames it over `path`, so a reader or a crash sees
// the old file or the new one, never half of one. The callers hold the files
// lock, so fixed temporary names cannot collide; a leftover from a killed run
// is replaced, never reused (it could have other rights).
void replace_file(const fs::path& path, const fs::path& tmp, const std::string& text, bool secret) {
    ::unlink(tmp.c_str());
    bool owner_only = secret && !base::is_windows();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) throw WireGuardError("No se pudo escribir " + tmp.string() + ": " + std::strerror(errno));
    bool ok = base::write_all(fd, text);
    int err = errno;
    if (owner_only && ::fchmod(fd, 0600) != 0)
        base::logger("tandrel.wireguard.native")
            ->warn("could not set permissions on {}: {}", tmp.string(), std::strerror(errno));
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw WireGuardError("No se pudo escribir " + path.string() + ": " + std::strerror(err));
    }
}

// A run killed between writing a temporary copy and renaming it leaves the
// copy behind, and it can hold keys (the server's, a client's own). The first
// change of each process removes every such copy: it holds the files lock, so
// no writer stands between the two steps.
void sweep_temp_copies(const fs::path& server_conf, const fs::path& configs_dir) {
    static std::mutex mu;
    static std::set<std::string> swept;
    std::lock_guard lk(mu);
    if (!swept.insert(server_conf.string() + '\n' + configs_dir.string()).second) return;
    fs::path server_tmp = server_conf;
    server_tmp.replace_extension(".conf.tmp");
    ::unlink(server_tmp.c_str());
    std::error_code ec;
    for (auto it = fs::directory_iterator(configs_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file == "clients.json.tmp" || (file.size() > 9 && file.ends_with(".conf.tmp"))) ::unlink(it->path().c_str());
    }
}

}  // namespace

// Both locks, in order: the process's mutex for this server .conf, then the
// advisory lock file beside it.
class NativeBackend::FilesLock {
public:
    FilesLock(const fs::path& server_conf, const fs::path& configs_dir) : lk_(conf_mutex(server_conf)) {
        fs::path dir = server_conf.parent_path();
        // Without the folder there is no server file either, and nothing to guard.
        if (dir.empty() || fs::is_directory(dir)) {
            file_.emplace(server_conf.string() + ".lock");
            sweep_temp_copies(server_conf, configs_dir);
        }
    }

private:
    std::unique_lock<std::mutex> lk_;
    std::optional<base::FileLock> file_;
};

void keep_parsed_files(bool keep) {
    keeping.store(keep);
    if (keep) return;
    registry_cache().clear();
    server_cache().clear();
}

void set_public_ip_lookup(PublicIpLookup lookup) {
    std::lock_guard lk(g_lookup_mu);
    g_lookup = std::move(lookup);
}

bool valid_client_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

std::string human_bytes(uint64_t count) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(count);
    size_t u = 0;
    while (value >= 1024 && u + 1 < std::size(units)) {
        value /= 1024;
        ++u;
    }
    char buf[48];
    if (u == 0) std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(count));
    else std::snprintf(buf, sizeof buf, "%.1f%s", value, units[u]);
    return buf;
}

std::string last_seen_text(int64_t unix_time) {
    if (unix_time == 0) return "never";
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unix_time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s %02d %04d - %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

namespace {

// One client's row of a listing. Its members are appended in this order with
// no lookup, since each name comes once; a listing holds thousands of rows.
ojson client_record(const std::string& name, std::string remote, std::string virtual_ip, std::string received,
                    std::string sent, int64_t seen, int64_t handshake, bool connected) {
    ojson r = ojson::object();
    ojson::object_t::Container& m = r.get_ref<ojson::object_t&>();
    m.reserve(8);
    m.emplace_back("Name", name);
    m.emplace_back("Remote IP", std::move(remote));
    m.emplace_back("Virtual IP", std::move(virtual_ip));
    m.emplace_back("Bytes Received", std::move(received));
    m.emplace_back("Bytes Sent", std::move(sent));
    m.emplace_back("Last Seen", last_seen_text(seen));
    m.emplace_back("Last Handshake", handshake);
    m.emplace_back("connected", connected);
    return r;
}

}  // namespace

ojson client_states(const std::string& dump, const std::map<std::string, std::string>& names, ojson& registry,
                    int64_t now, bool& changed) {
    ojson out = ojson::array();
    if (!registry.is_object()) registry = ojson::object();
    // The registry's members by name, made once: looking each peer up in the
    // ordered object itself is a scan of every client before it.
    ojson::object_t::Container& members = registry.get_ref<ojson::object_t&>();
    std::unordered_map<std::string, size_t> position;
    position.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) position.emplace(members[i].first, i);
    auto lines = base::split_lines(dump);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto f = base::split(lines[i], '\t');
        if (f.size() < 8) continue;
        const std::string& key = f[0];
        auto named = names.find(key);
        std::string name = named != names.end() ? named->second : key.substr(0, 8);
        int64_t live = field_int(f[4]);
        auto [at, fresh] = position.try_emplace(name, members.size());
        if (fresh) members.emplace_back(name, ojson::object());
        ojson& entry = members[at->second].second;
        if (!entry.is_object()) entry = ojson::object();
        int64_t seen = remembered(entry);
        if (live > seen) {
            entry["last_handshake"] = live;
            seen = live;
            changed = true;
        }
        out.push_back(client_record(name, f[2] == "(none)" || f[2].empty() ? "-" : f[2], first_allowed(f[3]),
                                    human_bytes(static_cast<uint64_t>(std::max<int64_t>(0, field_int(f[5])))),
                                    human_bytes(static_cast<uint64_t>(std::max<int64_t>(0, field_int(f[6])))), seen,
                                    live, live != 0 && now - live <= NativeBackend::ONLINE_WINDOW));
    }
    return out;
}

bool dump_has_peer(std::string_view dump, std::string_view public_key) {
    // Looked for in place: the dump of a large server is thousands of lines.
    for (size_t at = dump.find('\n'); at != std::string_view::npos; at = dump.find('\n', at + 1)) {
        size_t start = at + 1;
        if (start >= dump.size() || dump.compare(start, public_key.size(), public_key) != 0) continue;
        size_t end = start + public_key.size();
        if (end == dump.size() || dump[end] == '\t' || dump[end] == '\n' ||
            (dump[end] == '\r' && (end + 1 == dump.size() || dump[end + 1] == '\n')))
            return true;
    }
    return false;
}

ojson stopped_client_states(const ojson& registry) {
    ojson out = ojson::array();
    if (!registry.is_object()) return out;
    // Sorted by name, each with its entry: no lookup by name afterwards.
    std::vector<const std::pair<const std::string, ojson>*> members;
    members.reserve(registry.size());
    for (const auto& member : registry.get_ref<const ojson::object_t&>()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* member : members) {
        const std::string& name = member->first;
        const ojson& entry = member->second;
        std::string address = "-";
        if (entry.is_object())
            if (auto it = entry.find("address");
                it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                address = it->get_ref<const std::string&>();
        out.push_back(client_record(name, "-", address, "0B", "0B", remembered(entry), 0, false));
    }
    return out;
}

NativeBackend::NativeBackend(config::Settings settings)
    : WireGuardBackend(settings.wg_interface()),
      settings_(std::move(settings)),
      server_conf_(settings_.server_conf()),
      configs_dir_(settings_.configs_dir()),
      registry_path_(configs_dir_ / "clients.json") {}

std::string NativeBackend::wg_interface() const { return tunnel::real_interface(interface()); }

std::optional<base::RunResult> NativeBackend::wg(const std::vector<std::string>& args) const {
    try {
        return run_wg(args, std::nullopt, false);
    } catch (const WgNotFoundError&) {
        return std::nullopt;
    } catch (const base::ProcessError&) {
        return std::nullopt;
    }
}

WGConfig NativeBackend::load_server(bool to_change) const {
    auto text = read_whole(server_conf_);
    if (!text) {
        if (!fs::exists(server_conf_))
            throw WireGuardError("No existe la configuracion del servidor: " + server_conf_.string());
        throw WireGuardError("No se pudo leer la configuracion del servidor: " + server_conf_.string());
    }
    if (auto seen = server_cache().get(server_conf_, *text, to_change)) return std::move(*seen);
    WGConfig cfg = parse(*text);
    // A change puts its own result in when it saves.
    if (!to_change) server_cache().put(server_conf_, std::move(*text), cfg);
    return cfg;
}

void NativeBackend::save_server(WGConfig cfg) const {
    fs::path dir = server_conf_.parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    fs::path tmp = server_conf_;
    tmp.replace_extension(".conf.tmp");
    // Holds the server's private key: owner-only from the moment it exists.
    // One rename replaces it, so a crash leaves the old file or the new one. It
    // is not flushed before the rename: that would cost an add as much as one
    // of its wg commands, and ext4 writes a file's data out before a rename
    // over an existing file commits.
    std::string text = dump(cfg);
    replace_file(server_conf_, tmp, text, true);
    server_cache().put(server_conf_, std::move(text), std::move(cfg));
}

ojson NativeBackend::load_registry(bool to_change) const {
    // Stamped before reading: a file replaced in between is read new and
    // parsed again next time, never taken for the old one.
    auto stamp = stamp_of(registry_path_);
    if (!stamp) return ojson::object();
    if (auto seen = registry_cache().get(registry_path_, *stamp, to_change)) return std::move(*seen);
    auto text = read_whole(registry_path_);
    if (!text) return ojson::object();
    try {
        ojson j = base::parse_json(*text, registry_path_.string());
        if (j.is_object()) {
            if (!to_change) registry_cache().put(registry_path_, *stamp, j);
            return j;
        }
    } catch (const std::exception&) {
    }
    log()->warn("clients.json is corrupt; regenerating it");
    return ojson::object();
}

void NativeBackend::save_registry(ojson registry) const {
    fs::create_directories(configs_dir_);
    replace_file(registry_path_, configs_dir_ / "clients.json.tmp", registry.dump(2, ' ', true), false);
    // Callers hold the files lock, so the file stamped is the one just written.
    if (auto stamp = stamp_of(registry_path_)) {
        written_registries().put(registry_path_, *stamp);
        registry_cache().put(registry_path_, *stamp, std::move(registry));
    }
}

void NativeBackend::change_registry(const std::string& name, const std::optional<ojson>& entry) const {
    auto apply = [&](ojson& registry) {
        if (entry) registry[name] = *entry;
        else registry.erase(name);
    };
    FileStamp stamp;
    auto text = read_whole(registry_path_, &stamp);
    if (text && written_registries().ours(registry_path_, stamp)) {
        auto changed = entry ? registry_text_with(*text, name, *entry) : registry_text_without(*text, name);
        if (changed && *changed == *text) return;  // no such client to remove
        if (changed) {
            auto parsed = registry_cache().get(registry_path_, stamp, true);
            replace_file(registry_path_, configs_dir_ / "clients.json.tmp", *changed, false);
            if (auto now = stamp_of(registry_path_)) {
                written_registries().put(registry_path_, *now);
                if (parsed) {
                    apply(*parsed);
                    registry_cache().put(registry_path_, *now, std::move(*parsed));
                }
            }
            return;
        }
    }
    ojson registry = load_registry(true);
    if (!entry && !registry.contains(name)) return;
    apply(registry);
    save_registry(std::move(registry));
}

namespace {

// What a client file names when this machine's public address is not known.
constexpr const char* NO_PUBLIC_HOST = "PUBLIC_IP";

std::string public_host(const config::Settings& settings) {
    PublicIpLookup lookup;
    {
        std::lock_guard lk(g_lookup_mu);
        lookup = g_lookup;
    }
    try {
        auto ip = lookup ? lookup() : netutil::get_public_ip(settings);
        if (ip && !ip->empty()) return *ip;
    } catch (const std::exception& e) {
        log()->warn("public IP lookup failed: {}", e.what());
    }
    return NO_PUBLIC_HOST;
}

std::string key_of(const std::string& trimmed_line) {
    auto eq = trimmed_line.find('=');
    return eq == std::string::npos ? std::string() : base::lower(base::trim(trimmed_line.substr(0, eq)));
}

// A client file with its Endpoint line set to `endpoint` (kept as it is when
// absent) and its [Interface] MTU line to `mtu` (none when absent), where
// add_client puts it: keys, addresses and every other line as they were.
std::string refreshed_route(const std::string& text, const std::optional<std::string>& endpoint,
                            const std::optional<std::string>& mtu) {
    std::vector<std::string> out;
    bool in_interface = false;
    std::optional<size_t> interface_end;  // where the MTU line goes: after the section's last setting
    for (const auto& line : base::split_lines(text)) {
        std::string t = base::trim(line);
        if (t.starts_with("[")) in_interface = base::lower(t) == "[interface]";
        std::string key = key_of(t);
        if (key == "endpoint" && endpoint) {
            out.push_back("Endpoint = " + *endpoint);
            continue;
        }
        if (in_interface && key == "mtu") continue;
        out.push_back(line);
        if (in_interface && !t.empty()) interface_end = out.size();
    }
    if (mtu && interface_end) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*interface_end), *mtu);
    std::string joined;
    for (const auto& line : out) joined += line + "\n";
    return joined;
}

}  // namespace

std::string NativeBackend::endpoint_host() const {
    if (auto host = settings_.endpoint_host()) return *host;
    std::unique_lock lk(held_->mu);
    if (held_->holds == 0) {
        lk.unlock();
        return public_host(settings_);
    }
    // Under the lock: a second file made meanwhile waits for this lookup
    // instead of making its own.
    if (!held_->host) held_->host = public_host(settings_);
    return *held_->host;
}

NativeBackend::Hold NativeBackend::hold_endpoint() {
    auto held = held_;
    {
        std::lock_guard lk(held->mu);
        ++held->holds;
    }
    return Hold(nullptr, [held](void*) {
        std::lock_guard lk(held->mu);
        if (--held->holds == 0) held->host.reset();
    });
}

fs::path NativeBackend::client_conf_path(const std::string& name) const { return conf_path_in(configs_dir_, name); }

// A peer on its way into the running interface: the preshared key's file must
// outlive `wg set`, so the tool is declared after it and goes first.
struct NativeBackend::PendingPeer {
    bool running = false;
    std::string public_key;
    std::string allowed_ips;
    std::optional<SecretTempFile> key;
    std::optional<base::StartedTool> set;
    std::string failure;  // why `wg set` could not be started
};

ClientRecord NativeBackend::add_client(const std::string& name, int days, const ojson&) {
    if (!valid_client_name(name)) throw WireGuardError("Nombre de cliente no valido: " + base::repr(name));
    // The endpoint may need a network lookup: settle it before taking the locks.
    auto endpoint_override = client_endpoint_override();
    auto mtu_override = client_mtu_override();
    std::string host = endpoint_override ? std::string() : endpoint_host();
    fs::path conf_path = client_conf_path(name);

    FilesLock lock(server_conf_, configs_dir_);
    // The client's private key is made while the server file is read and
    // checked; on a failure there the key is dropped and nothing is touched.
    KeyJob private_job = KeyJob::genkey();
    WGConfig cfg = load_server(true);
    if (cfg.find_peer(name)) throw WireGuardError("El cliente '" + name + "' ya existe.");
    auto server_private = cfg.get("PrivateKey");
    if (!server_private || server_private->empty())
        throw WireGuardError("El .conf del servidor no tiene 'PrivateKey'.");
    std::string port = cfg.get("ListenPort", std::to_string(DEFAULT_PORT));

    std::string private_key, psk, server_public;
    std::optional<KeyJob> public_job;
    try {
        private_key = private_job.get();
        public_job = KeyJob::pubkey(private_key);
        psk = genpsk();
        // Same X25519 derivation as `wg pubkey`, without one more process per add.
        server_public = x25519_public_key(*server_private);
    } catch (const std::exception& e) {
        throw WireGuardError(std::string("No se pudieron generar las claves: ") + e.what());
    }
    // `wg pubkey` runs meanwhile. A key failure still comes before an address
    // failure, as if the key had been waited for first.
    std::string client;
    std::string ip;
    std::exception_ptr no_address;
    try {
        V4 address = next_address(cfg);
        ip = v4_text(address.addr);
        // Everything the files need is settled before the first one changes.
        client = "[Interface]\n";
        client += "PrivateKey = " + private_key + "\n";
        client += "Address = " + ip + "/" + std::to_string(address.prefix) + "\n";
        client += "DNS = " + settings_.client_dns() + "\n";
        if (mtu_override && *mtu_override != 0) client += "MTU = " + std::to_string(*mtu_override) + "\n";
        client += "\n[Peer]\n";
        client += "PublicKey = " + server_public + "\n";
        client += "PresharedKey = " + psk + "\n";
        client += "Endpoint = " + (endpoint_override ? *endpoint_override : host + ":" + port) + "\n";
        client += "AllowedIPs = " + settings_.client_allowed_ips() + "\n";
        client += "PersistentKeepalive = " + std::to_string(settings_.keepalive()) + "\n";
    } catch (...) {
        no_address = std::current_exception();
    }

    std::string public_key;
    try {
        public_key = public_job->get();
    } catch (const std::exception& e) {
        throw WireGuardError(std::string("No se pudieron generar las claves: ") + e.what());
    }
    if (no_address) std::rethrow_exception(no_address);

    ClientRecord rec;
    rec.name = name;
    rec.public_key = public_key;
    rec.address = ip;
    rec.created = local_date(0);
    if (days != 0) rec.expires = local_date(days);
    rec.conf_path = conf_path;

    // From here on the client exists: server file first, then its own files.
    Peer peer;
    peer.name = name;
    peer.fields.set("PublicKey", public_key);
    peer.fields.set("PresharedKey", psk);
    peer.fields.set("AllowedIPs", ip + "/32");
    cfg.peers.push_back(std::move(peer));
    save_server(std::move(cfg));

    // The running interface takes the peer while the client's own files are
    // written; should one of them fail, `wg set` is still waited for.
    PendingPeer pending;
    start_peer(pending, public_key, psk, ip + "/32");

    fs::create_directories(configs_dir_);
    // If a power cut loses it, the pairing check finds no file and the client
    // is made again.
    replace_file(conf_path, configs_dir_ / (name + ".conf.tmp"), client, true);

    ojson entry;
    entry["public_key"] = public_key;
    entry["address"] = ip;
    entry["created"] = rec.created;
    entry["expires"] = rec.expires ? ojson(*rec.expires) : ojson(nullptr);
    change_registry(name, entry);

    finish_peer(pending);
    return rec;
}

void NativeBackend::start_peer(PendingPeer& p, const std::string& public_key, const std::string& psk,
                               const std::string& allowed_ips) {
    p.public_key = public_key;
    p.allowed_ips = allowed_ips;
    p.running = is_running();
    if (!p.running) return;
    try {
        p.key.emplace("psk", ".key", psk + "\n");
        p.set = start_wg({"set", wg_interface(), "peer", public_key, "preshared-key", p.key->path(), "allowed-ips",
                          allowed_ips});
    } catch (const WgNotFoundError&) {
    } catch (const base::ProcessError&) {
    } catch (const std::system_error& e) {
        p.failure = e.what();
    }
}

void NativeBackend::finish_peer(PendingPeer& p) {
    if (!p.running) {
        log()->warn("tunnel is not running: the client will be picked up when it starts, since it reads the whole .conf");
        return;
    }
    if (p.set) {
        try {
            base::RunResult r = p.set->wait();
            if (!r.ok()) log()->warn("wg set failed: {}", base::trim(r.err));
        } catch (const base::ProcessError&) {
        }
    } else if (!p.failure.empty()) {
        log()->warn("wg set failed: {}", p.failure);
    }
    p.set.reset();
    p.key.reset();
    if (peer_en_marcha(p.public_key)) {
        tunnel::add_routes(interface(), p.allowed_ips);
        return;
    }
    log()->warn("peer was not added by 'wg set': syncing the whole .conf");
    sync_locked();
    tunnel::add_routes(interface(), p.allowed_ips);
    if (!peer_en_marcha(p.public_key))
        log()->error(
            "client is not in the running tunnel even after syncing the .conf: it will not connect until the server "
            "is restarted");
}

bool NativeBackend::remove_client(const std::string& name) {
    FilesLock lock(server_conf_, configs_dir_);
    WGConfig cfg = load_server(true);
    std::vector<Peer> removed;
    std::erase_if(cfg.peers, [&](const Peer& p) {
        if (!p.name || *p.name != name) return false;
        removed.push_back(p);
        return true;
    });
    if (removed.empty()) return false;
    save_server(std::move(cfg));

    bool running = is_running();
    for (const auto& peer : removed) {
        auto public_key = peer.get("PublicKey");
        if (public_key && !public_key->empty() && running) {
            wg({"set", wg_interface(), "peer", *public_key, "remove"});
            if (peer_en_marcha(*public_key)) {
                log()->warn("peer was not removed by 'wg set': syncing the .conf");
                sync_locked();
                if (peer_en_marcha(*public_key))
                    log()->error("deleted client is still accepted by the running tunnel: the server must be restarted");
            }
        }
        tunnel::del_routes(interface(), peer.get("AllowedIPs", ""));
    }

    try {
        fs::path file = client_conf_path(name);
        std::error_code ec;
        fs::remove(file, ec);
    } catch (const WireGuardError&) {
        // A hand-made peer whose name cannot be a file name has no client file.
    }
    change_registry(name, std::nullopt);
    return true;
}

std::vector<std::string> NativeBackend::list_clients() const {
    std::vector<std::string> names;
    if (!fs::exists(server_conf_)) return names;
    for (const auto& p : load_server().peers)
        if (p.name) names.push_back(*p.name);
    return names;
}

bool NativeBackend::is_running() const {
    // The status listing and every add ask this; spare them a process where
    // the interface's control socket answers (userspace WireGuard).
    std::string iface = wg_interface();
    if (find_wg() && tunnel::uapi_listening(iface)) return true;
    auto r = wg({"show", iface});
    return r && r->ok();
}

bool NativeBackend::peer_en_marcha(const std::string& public_key) const {
    auto r = wg({"show", wg_interface(), "dump"});
    return r && r->ok() && dump_has_peer(r->out, public_key);
}

void NativeBackend::sync_running_config() {
    FilesLock lock(server_conf_, configs_dir_);
    sync_locked();
}

void NativeBackend::sync_locked() {
    if (!is_running()) return;
    WGConfig cfg = load_server();
    // The file carries the server's private key and every preshared key, for
    // the duration of the command only.
    SecretTempFile file("wg", ".conf", strip_for_wg(cfg));
    wg({"syncconf", wg_interface(), file.path()});
}

ojson NativeBackend::connected_clients() {
    std::optional<base::RunResult> dump_result;
    if (is_running()) dump_result = wg({"show", wg_interface(), "dump"});
    if (!dump_result || !dump_result->ok()) return stopped_client_states(load_registry());

    std::map<std::string, std::string> names;
    if (fs::exists(server_conf_)) {
        try {
            for (const auto& p : load_server().peers) {
                auto key = p.get("PublicKey");
                if (p.name && key) names.emplace(*key, *p.name);
            }
        } catch (const WireGuardError&) {
            // Gone between the check and the read: list the peers unnamed.
        }
    }
    FilesLock lock(server_conf_, configs_dir_);
    ojson registry = load_registry();
    bool changed = false;
    ojson records = client_states(dump_result->out, names, registry, unix_now(), changed);
    if (changed) save_registry(std::move(registry));
    return records;
}

int NativeBackend::asegurar_rutas() {
    if (!is_running() || !fs::exists(server_conf_)) return 0;
    int count = 0;
    for (const auto& p : load_server().peers) {
        std::string allowed = p.get("AllowedIPs", "");
        if (base::trim(allowed).empty()) continue;
        tunnel::add_routes(interface(), allowed);
        ++count;
    }
    return count;
}

bool NativeBackend::conf_hace_pareja(const std::string& name) {
    fs::path file;
    try {
        file = client_conf_path(name);
    } catch (const WireGuardError&) {
        return false;
    }
    if (!fs::exists(file)) return false;
    std::optional<std::string> why;
    try {
        auto text = base::read_text(file);
        if (!text) throw std::runtime_error("cannot read " + file.string());
        why = desacuerdo(parse(*text), load_server(), name);
    } catch (const std::exception& e) {
        log()->warn("could not verify the config for '{}': {}", name, e.what());
        return false;
    }
    if (why) log()->info("the config for '{}' does not pair with the server: {}", name, *why);
    return !why;
}

int NativeBackend::actualizar_endpoints(const std::vector<std::string>& names) {
    if (names.empty()) return 0;
    auto endpoint_override = client_endpoint_override();
    auto mtu_override = client_mtu_override();
    // One lookup of the public address for every file, outside the lock, as an add does.
    std::string host = endpoint_override ? std::string() : endpoint_host();
    FilesLock lock(server_conf_, configs_dir_);
    // Without an answer from the lookup the address a file names may still be
    // right; the placeholder never is.
    std::optional<std::string> endpoint;
    if (endpoint_override)
        endpoint = *endpoint_override;
    else if (host != NO_PUBLIC_HOST)
        endpoint = host + ":" + load_server().get("ListenPort", std::to_string(DEFAULT_PORT));
    std::optional<std::string> mtu;
    if (mtu_override && *mtu_override != 0) mtu = "MTU = " + std::to_string(*mtu_override);
    int changed = 0;
    for (const auto& name : names) {
        fs::path file = client_conf_path(name);
        auto text = base::read_text(file);
        if (!text) continue;
        auto refreshed = refreshed_route(*text, endpoint, mtu);
        if (refreshed == *text) continue;
        replace_file(file, configs_dir_ / (name + ".conf.tmp"), refreshed, true);
        ++changed;
    }
    return changed;
}

}  // namespace ovrin::tandrel::wireguard
