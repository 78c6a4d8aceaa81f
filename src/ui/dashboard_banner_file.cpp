/*
 * Remembers one banner mode in a small JSON record. read() goes from file to JSON object to e-mail
 * to mode and gives nothing at the first check that fails, so a damaged file acts like a missing
 * one. write() replaces the whole record and turns an exception into false, since losing it only
 * costs the early display.
 */
#include "ui/dashboard_banner_file.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"

namespace ovrin::ui::banner_file {

std::optional<std::string> read(const std::filesystem::path& data_dir, const std::string& email) {
    auto text = base::read_text(data_dir / FILE);
    if (!text) return std::nullopt;
    auto read = base::try_parse_json(*text, base::JsonTop::Object);
    if (!read) return std::nullopt;
    const auto& record = *read;
    auto saved_email = record.find("email");
    if (saved_email == record.end() || !saved_email->is_string() || saved_email->get<std::string>() != email)
        return std::nullopt;
    auto banner = record.find("banner");
    if (banner == record.end() || !banner->is_string()) return std::nullopt;
    std::string mode = banner->get<std::string>();
    // A saved "none" also reads as nothing, so callers cannot tell it from a missing record.
    if (mode != "info" && mode != "alert") return std::nullopt;
    return mode;
}

bool write(const std::filesystem::path& data_dir, const std::string& email, const std::string& mode) {
    try {
        base::write_atomic(data_dir / FILE, base::dumps(nlohmann::ordered_json{{"email", email}, {"banner", mode}}));
        return true;
    } catch (const std::exception& e) {
        base::logger("ui.main_window")->debug("no se pudo guardar {}: {}", FILE, e.what());
        return false;
    }
}

}  // namespace ovrin::ui::banner_file
