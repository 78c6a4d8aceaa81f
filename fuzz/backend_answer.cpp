// Backend answers (provisioning records, relay records): whatever bytes arrive,
// reading them and checking the values we keep must not crash; refusals are
// the readers' own exceptions.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/json_read.h"
#include "base/json_text.h"
#include "tandrel/relay/relay.h"
#include "tandrel/settings/credentials.h"

namespace credentials = ovrin::tandrel::credentials;
namespace relay = ovrin::tandrel::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto answer = ovrin::base::try_parse_json(text, ovrin::base::JsonTop::Object);
    if (!answer) return 0;
    (void)ovrin::base::dumps(*answer);
    try {
        const auto port = credentials::vpn_port_of(*answer);
        if (!port.is_null() && (!port.is_number_integer() || port.get<int>() < 1 || port.get<int>() > 65535))
            std::abort();
    } catch (const std::invalid_argument&) {
    }
    (void)credentials::text_or_null(*answer, "vpn_name");
    (void)relay::int_member(*answer, "clients_count", 0);
    if (auto r = answer->find("relay"); r != answer->end()) {
        try {
            relay::check_record(*r);
        } catch (const relay::RelayTunnelError&) {
        }
    }
    return 0;
}
