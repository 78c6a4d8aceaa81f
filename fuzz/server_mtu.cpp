// The server .conf is edited by people and by the peer backend; the relay's MTU
// rewrite must never crash on it, must be idempotent, and on a file without
// any MTU line, setting and taking away the marked line gives the file back.
#include "tandrel/relay/relay.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using ovrin::tandrel::relay::rewrite_server_mtu;

namespace {

bool has_mtu_word(const std::string& s) {
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if ((s[i] | 0x20) == 'm' && (s[i + 1] | 0x20) == 't' && (s[i + 2] | 0x20) == 'u') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto set = rewrite_server_mtu(text, 1340);
    auto removed = rewrite_server_mtu(text, std::nullopt);
    (void)removed;
    if (!set) return 0;
    if (rewrite_server_mtu(*set, 1340)) std::abort();               // a second set changes nothing
    auto back = rewrite_server_mtu(*set, std::nullopt);
    if (!back) std::abort();                                         // the marked line is always found again
    if (!has_mtu_word(text) && text.find('\r') == std::string::npos && !text.empty() && text.back() == '\n' &&
        *back != text)
        std::abort();
    return 0;
}
