// Incoming command frames: whatever bytes arrive, parsing and carrying out the
// command must not crash, and the result is one of the three known texts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "tandrel/websocket/ovrin_manager.h"

namespace {

using ovrin::tandrel::websocket::ojson;
namespace fs = std::filesystem;
namespace wg = ovrin::tandrel::wireguard;
namespace ws = ovrin::tandrel::websocket;

// Clients kept in memory; files in a scratch folder so that paths are exercised.
class MemoryBackend : public wg::WireGuardBackend {
public:
    explicit MemoryBackend(fs::path dir) : dir_(std::move(dir)) {}
    // Writes no file: conf_path is only computed. Adding a name twice leaves one entry and gives
    // the same record.
    wg::ClientRecord add_client(const std::string& name, int, const ojson&) override {
        wg::ClientRecord r;
        r.name = name;
        r.conf_path = conf_path_in(dir_, name);
        names_[name] = true;
        return r;
    }
    // erase returns 0 or 1 here, so the answer is true only for a name that was present.
    bool remove_client(const std::string& name) override { return names_.erase(name) > 0; }
    fs::path client_conf_path(const std::string& name) const override { return conf_path_in(dir_, name); }
    std::vector<std::string> list_clients() const override {
        std::vector<std::string> out;
        for (const auto& [n, v] : names_) out.push_back(n);
        return out;
    }
    ojson connected_clients() override { return ojson::array(); }
    // Derived from the state so that both answers occur and a run can be repeated: no names gives
    // true, one name gives false.
    bool is_running() const override { return names_.size() % 2 == 0; }
    // Depends on the length alone, not on whether the name was added: "abc" gives false, "abcd"
    // gives true.
    bool conf_hace_pareja(const std::string& name) override { return name.size() % 3 != 0; }

private:
    fs::path dir_;
    std::map<std::string, bool> names_;
};

// The scratch folder goes when the run ends.
struct Scratch {
    fs::path dir;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-command-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() {
        // With an error code a failed delete is ignored; an exception leaving a destructor would
        // end the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The static scratch folder is finished before the caller's static context, so at exit the context
// is destroyed first and the folder after it.
ws::ContextPtr make_context() {
    ovrin::base::set_stderr_logging(false);
    static Scratch scratch;
    const fs::path& dir = scratch.dir;
    // configs_dir is the same folder the memory backend receives, so paths taken from the settings
    // and from the backend agree.
    ojson data = {{"data_dir", dir.string()},
                  {"backend", {{"url", "http://127.0.0.1:9"}}},
                  {"device_id", "fuzz"},
                  {"smtp", {{"host", "127.0.0.1"}}},
                  {"wireguard", {{"configs_dir", (dir / "clients").string()}}}};
    auto backend = std::make_shared<MemoryBackend>(dir / "clients");
    auto ctx = std::make_shared<ws::NotifyContext>(ovrin::tandrel::config::Settings(data), "tok", "a@b.c", "wst",
                                                   backend);
    // Nothing leaves the process: every outside call answers from here.
    ctx->ext.post = [](const std::string& url, const ws::FormFields&, const std::optional<ws::PostFile>&,
                       const ws::PostOptions&) { return url.size() % 2 ? ojson("OK") : ojson{{"error", "no"}}; };
    // Mail succeeds exactly when the recipient is not empty, so the input can reach both outcomes.
    ctx->ext.mail = [](const ojson&, const std::string& to, const std::string&, const std::string&,
                       const std::string&, const fs::path&, const std::string&, const std::string&,
                       const std::optional<std::string>&) { return !to.empty(); };
    ctx->ext.set_port_active = [](const fs::path&, const std::string& port, bool) { return port == "VPN"; };
    ctx->set_hooks({.on_relay_change = [](const ojson&) {}});
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the whole run. Clients added by one input are still
    // there for the next, so a result can depend on the inputs before it.
    static ws::ContextPtr ctx = make_context();
    std::string frame(reinterpret_cast<const char*>(data), size);
    auto cmd = ws::parse_command(frame);
    // A frame that does not parse is an ordinary outcome, not a finding.
    if (!cmd) return 0;
    std::string result = ws::handle_message(*ctx, *cmd);
    // abort is how a wrong result reaches the fuzzer. No exception is caught here either, so one
    // that escapes handle_message also stops the run.
    if (result != "OK" && result != "ERROR" && result != "IGNORED") std::abort();
    return 0;
}
