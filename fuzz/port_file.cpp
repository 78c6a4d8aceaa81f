// The port file comes from the backend (provisioning) and from people editing it:
// loading it and running a mapping cycle and a release over whatever it holds
// must never crash, against a router that accepts everything.
#include "tandrel/upnp/upnp.h"

#include "base/log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using namespace ovrin::tandrel;

class AcceptingRouter : public upnp::IgdService {
public:
    std::string service_type() const override { return "urn:schemas-upnp-org:service:WANIPConnection:1"; }
    std::string control_url() const override { return "http://fuzz/ctl"; }
    void add_port_mapping(int ext, const std::string& proto, int, const std::string& client, const std::string&,
                          int) override {
        held_[{ext, proto}] = client;
    }
    void delete_port_mapping(int ext, const std::string& proto) override {
        if (!held_.erase({ext, proto})) throw upnp::UpnpError(714, "714 NoSuchEntryInArray");
    }
    std::string get_specific_port_mapping_entry(int ext, const std::string& proto) override {
        auto it = held_.find({ext, proto});
        if (it == held_.end()) throw upnp::UpnpError(714, "714 NoSuchEntryInArray");
        return it->second;
    }
    std::string get_external_ip_address() override { return "11.0.0.2"; }

private:
    std::map<std::pair<int, std::string>, std::string> held_;
};

}  // namespace

// The port file lives in memory only: the run leaves nothing on disk, however
// it ends.
struct MemoryFile {
    int fd = memfd_create("port_file.yaml", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    void hold(const uint8_t* data, size_t size) const {
        if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
        for (size_t done = 0; done < size;) {
            ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile file;
    static bool quiet = (ovrin::base::set_stderr_logging(false), true);
    (void)quiet;
    file.hold(data, size);
    const std::string& path = file.path;
    const config::Settings settings;
    auto router = std::make_shared<AcceptingRouter>();
    upnp::ports_status(path);
    try {
        upnp::load_ports(path);
        upnp::apply_ports(settings, path, std::string("192.168.1.10"), router);
    } catch (const std::exception&) {
        // A file that cannot be loaded fails the cycle; that is the expected outcome.
    }
    upnp::release_ports(settings, path, std::string("192.168.1.10"), router);
    return 0;
}
