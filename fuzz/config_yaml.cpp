// config.yaml and every other agent YAML file: parsing never crashes, what parses
// writes back to the same value, and reading every setting either works or
// fails with an ordinary error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tandrel/settings/config.h"
#include "tandrel/settings/yaml_data.h"

using namespace ovrin::tandrel;

namespace {

// NaN never equals itself, so a value holding one anywhere would fail the round-trip comparison
// although nothing was lost. Arrays and objects are searched in depth, up to the first hit.
bool has_nan(const yaml::ojson& v) {
    if (v.is_number_float()) return std::isnan(v.get<double>());
    if (v.is_structured())
        for (const auto& item : v)
            if (has_nan(item)) return true;
    return false;
}

// Each getter has its own guard, so a setting that is refused does not keep the later ones from
// being read. Only SettingError is expected; another exception type escapes and ends the run.
void read_settings(const config::Settings& s) {
    auto guarded = [](auto f) {
        try {
            f();
        } catch (const config::SettingError&) {
        }
    };
    guarded([&] { (void)s.data_dir(); });
    guarded([&] { (void)s.key_file(); });
    guarded([&] { (void)s.upnp_conf(); });
    guarded([&] { (void)s.server_conf(); });
    guarded([&] { (void)s.configs_dir(); });
    guarded([&] { (void)s.http_url("/api/me/"); });
    guarded([&] { (void)s.ws_url("ws/ovrin-notify/"); });
    guarded([&] { (void)s.verify_ssl(); });
    guarded([&] { (void)s.wg_interface(); });
    guarded([&] { (void)s.client_dns(); });
    guarded([&] { (void)s.client_allowed_ips(); });
    guarded([&] { (void)s.device_type(); });
    guarded([&] { (void)s.endpoint_host(); });
    guarded([&] { (void)s.keepalive(); });
    guarded([&] { (void)s.smtp(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    yaml::ojson value;
    try {
        value = yaml::parse(text);
    } catch (const yaml::YamlError&) {
        return 0;
    }
    if (!has_nan(value)) {
        for (auto mode : {yaml::NonAscii::Keep, yaml::NonAscii::Escape}) {
            std::string written;
            try {
                written = yaml::dump(value, mode);
            } catch (const yaml::YamlError&) {
                continue;  // texts that are not UTF-8 cannot be written
            }
            // This second parse stands outside the inner try on purpose of the check: a YamlError
            // on text that dump itself wrote escapes and counts as a failure.
            if (yaml::parse(written) != value) std::abort();
        }
    }
    // A list or a plain scalar is valid YAML but holds no named settings.
    if (value.is_object()) {
        // Done after the round trip, which must compare the value as it was parsed.
        config::deep_update(value, {{"data_dir", "/nonexistent/ovrin-fuzz"}});
        read_settings(config::Settings(value, "/nonexistent/config.yaml"));
    }
    return 0;
}
