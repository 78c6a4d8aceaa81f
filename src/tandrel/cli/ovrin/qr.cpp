// `ovrin qr NAME [--png FILE]`: its line in the table; the command itself is
// `qr_command` in the ovrin_qr library, handed over by the program (Context::qr).
#include "base/files.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/cli/cli_internal.h"

namespace ovrin::tandrel::cli::commands {

namespace {

int qr_command(const Invocation& inv) {
    if (!inv.ctx.qr) return detail::not_in_this_build("qr", inv.ctx);
    QrRequest request{inv.args.value("NAME").value_or(""), std::nullopt};
    if (auto png = inv.args.value("png")) request.png = base::utf8_path(*png);
    return inv.ctx.qr(inv.settings, request, inv.ctx);
}

}  // namespace

SubCommand qr() {
    return {line("qr", "A client's configuration as a QR code, for the WireGuard app.",
                 {{{"--png"}, options::Takes::Value, "FILE",
                   "Write the code to a PNG image instead (readable by its owner only).", ""}},
                 {{"NAME", "The client's name."}}),
            qr_command};
}

}  // namespace ovrin::tandrel::cli::commands
