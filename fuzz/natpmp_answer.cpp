// NAT-PMP answers come from the network: whatever a datagram holds, reading it
// as the answer to our public-address or mapping request must not crash, and an
// accepted mapping answer is about the internal port we asked for. The first
// byte picks the request (public address, UDP, TCP); the rest is the datagram.
#include "tandrel/upnp/natpmp.h"

#include <cstdint>
#include <cstdlib>

using namespace ovrin::tandrel::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t opcode = data[0] % 3;
    try {
        const natpmp::Answer a = natpmp::parse_answer(std::span<const uint8_t>(data + 1, size - 1), opcode, 51820);
        if (opcode != natpmp::PUBLIC_ADDRESS && a.result == natpmp::SUCCESS && a.internal_port != 51820) std::abort();
    } catch (const natpmp::BadAnswer&) {
        // Dropped, as the exchange drops it.
    }
    return 0;
}
