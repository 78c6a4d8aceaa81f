// config.ini text: parsing must either succeed or throw IniError, and every
// value it accepted must read (or fail with IniError) without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ovrin::shell::ini;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        Ini ini = Ini::parse(text, "config.ini");
        for (const auto& section : ini.sections()) {
            for (const auto& key : ini.keys(section)) {
                try {
                    (void)ini.get(section, key);
                    (void)ini.get_int(section, key);
                } catch (const IniError&) {
                }
                try {
                    (void)ini.get_bool(section, key);
                } catch (const IniError&) {
                }
            }
        }
    } catch (const IniError&) {
    }
    return 0;
}
