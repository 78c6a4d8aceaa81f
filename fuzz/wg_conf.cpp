// WireGuard .conf files come from disk, hand edits and other programs: parse
// must take anything, and what dump writes must read back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tandrel/wireguard/conf.h"

using namespace ovrin::tandrel::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    WGConfig first = parse(text);
    std::string written = dump(first);
    WGConfig again = parse(written);
    // A rewrite keeps sections, keys, values, their order and the names.
    if (!(again == first)) std::abort();
    if (dump(again) != written) std::abort();
    // The reduced form is a subset: never more peers, never a name.
    WGConfig reduced = parse(strip_for_wg(first));
    if (reduced.peers.size() != first.peers.size()) std::abort();
    for (const auto& p : reduced.peers)
        if (p.name) std::abort();
    return 0;
}
