// PCP answers come from the network: whatever a datagram holds, reading it as
// the answer to our MAP (or ANNOUNCE) request must not crash, and an answer it
// accepts as a granted mapping must name a port and a lifetime. The first byte
// picks the request (ANNOUNCE, MAP creating, MAP deleting); the rest is the datagram.
#include "tandrel/upnp/pcp.h"

#include <cstdint>
#include <cstdlib>

using namespace ovrin::tandrel::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    pcp::MapRequest asked;
    asked.protocol = 17;
    asked.internal_port = 51820;
    asked.external_port = 51820;
    asked.lifetime = data[0] % 3 == 2 ? 0 : 130;
    asked.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    asked.client = {192, 168, 77, 10};
    const std::span<const uint8_t> datagram(data + 1, size - 1);
    try {
        if (data[0] % 3 == 0) {
            pcp::parse_answer(datagram, pcp::ANNOUNCE);
            return 0;
        }
        const pcp::Answer a = pcp::parse_answer(datagram, pcp::MAP, &asked);
        if (a.result == pcp::SUCCESS && !a.older_version && asked.lifetime != 0 &&
            (a.external_port == 0 || a.lifetime == 0))
            std::abort();
        if (a.result == pcp::SUCCESS && !a.older_version && asked.lifetime == 0 && a.lifetime != 0) std::abort();
    } catch (const pcp::BadAnswer&) {
        // Dropped, as the exchange drops it.
    }
    return 0;
}
