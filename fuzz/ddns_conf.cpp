// The DDNS configuration file is written by hand: reading whatever it holds and
// building the update request from what it accepts must never crash, and the
// request's query must stay three escaped parameters.
#include "tandrel/DDNS/api_DDNS.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovrin::tandrel::DDNS;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const DdnsConfig c = parse_config(text, "fuzz");
        const UpdateRequest r("https://ipv4.dynv6.com", c);
        const std::string& url = r.url();
        const std::string query = url.substr(url.find('?') + 1);
        size_t params = 1;
        for (char ch : query) {
            if (ch == '&') ++params;
            if (ch == '#' || ch == ' ' || ch == '\n') std::abort();
        }
        if (params != 3) std::abort();
        if (c.token.find('*') == std::string::npos && r.masked(url).find(c.token) != std::string::npos) std::abort();
    } catch (const ConfigError&) {
        // An unusable file is refused at start; that is the expected outcome.
    }
    return 0;
}
