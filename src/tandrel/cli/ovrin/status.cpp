// `ovrin status`: the same information as the desktop window, as text.
#include <ostream>

#include "base/file_info.h"
#include "tandrel/cli/ovrin/commands.h"
#include "tandrel/cli/status.h"

namespace ovrin::tandrel::cli::commands {

namespace {

namespace fs = std::filesystem;

int status_command(const Invocation& inv) {
    Context& ctx = inv.ctx;
    fs::path data = inv.settings.data_dir();
    std::error_code ec;
    // Only a folder that exists and cannot be read asks for root; a missing one goes on to
    // gather_status. The error_code overload keeps a failing lookup from throwing here.
    if (fs::exists(data, ec) && !base::can_read_folder(data)) {
        *ctx.err << "Root is required to read the status: sudo ovrin status\n";
        return SIN_VINCULAR;
    }
    // The clock is read once and shared by gathering and rendering, so both measure times from the
    // same instant.
    double now = ctx.now();
    StatusInputs in;
    try {
        in = gather_status(inv.settings, inv.args.has("quick"), now, inv.sources);
    } catch (const std::exception& e) {  // agent.yaml that cannot be read
        *ctx.err << "ERROR: " << e.what() << "\n";
        return SIN_VINCULAR;
    }
    Report r = render_status(in, ctx.style, ctx.host, ctx.arch, now);
    for (const auto& line : r.lines) *ctx.out << line << "\n";
    // The exit status comes from the rendered report, so scripts can tell its outcomes apart
    // without reading the text.
    return r.code;
}

}  // namespace

SubCommand status() {
    return {line("status", "How everything is, like the app window.",
                 {{{"--quick"}, options::Takes::Nothing, "", "Skip the public IP lookup (no network access).", ""}}),
            status_command};
}

}  // namespace ovrin::tandrel::cli::commands
