#include "lib/qr_check.h"

#include "base/process.h"

namespace ovrin::testing {

std::optional<std::string> decode_qr(const std::filesystem::path& image) {
    // Binary: the data as it is, no character set guessed and no line end added.
    base::RunResult r = base::run({"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable",
                                   "-Sbinary", image.string()},
                                  std::chrono::seconds(120));
    if (!r.ok()) return std::nullopt;
    return r.out;
}

}  // namespace ovrin::testing
