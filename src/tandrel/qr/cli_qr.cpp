// `ovrin qr NAME [--png FILE]`: a client's configuration as a QR code, which the
// WireGuard mobile apps import. The configuration holds the client's private
// key: it goes to the terminal or into an owner-only file, never into a log.
#include <cerrno>
#include <ostream>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "tandrel/cli/cli.h"
#include "tandrel/cli/cli_internal.h"
#include "tandrel/qr/qr.h"
#include "tandrel/wireguard/client_conf.h"

namespace ovrin::tandrel::cli {

namespace {

namespace fs = std::filesystem;
using wireguard::ClientConfError;

// Printed after both ways of handing over the code, the terminal and the image, because anyone who
// scans either one gets the key.
const char* const KEY_WARNING = "It holds the client's private key: show it only to the client's owner.";

// Rebuilds the user's own command behind sudo, so that the root refusal can be retried by copying
// it: name ana with --png ana.png gives "sudo ovrin qr ana --png ana.png".
std::string try_again(const QrRequest& request) {
    std::string line = "sudo ovrin qr " + request.name;
    if (request.png) line += " --png " + base::path_utf8(*request.png);
    return line;
}

// Turns a failed read_client_conf into a message on ctx.err. Every kind ends in the same exit
// code, so qr_command returns this result as it is; the backend is needed only to list the
// existing clients.
int refuse(const ClientConfError& e, const std::string& name, const wireguard::WireGuardBackend& backend,
           Context& ctx) {
    switch (e.kind) {
    case ClientConfError::Kind::BadName:
        *ctx.err << "Not a valid client name: " << base::repr(name) << "\n";
        break;
    case ClientConfError::Kind::NotAClient: {
        *ctx.err << "There is no client named " << base::repr(name) << " on this server.\n";
        // The existing names let the user correct a mistyped one; with none to show, a hint on
        // creating clients takes the place of an empty list.
        std::vector<std::string> names = backend.list_clients();
        if (names.empty()) *ctx.err << "It has no clients yet: create them on Ovrin or in the mobile app.\n";
        else *ctx.err << "Its clients: " << base::join(names, ", ") << "\n";
        break;
    }
    case ClientConfError::Kind::NoFile:
        *ctx.err << "The client " << base::repr(name) << " has no configuration on this machine ("
                 << base::path_utf8(e.path) << ").\n";
        break;
    // e.error is taken as an errno value, which generic_category turns into the system's text.
    case ClientConfError::Kind::Unreadable:
        *ctx.err << "Could not read " << base::path_utf8(e.path) << ": " << std::generic_category().message(e.error)
                 << "\n";
        break;
    }
    return SIN_VINCULAR;
}

// Requires request.png to hold a path, since it is dereferenced unchecked; qr_command calls this
// only when the option is present and not empty.
int write_png(const qr::QrCode& code, const QrRequest& request, Context& ctx) {
    const fs::path& path = *request.png;
    std::string shown = base::path_utf8(path);
    std::error_code ec;
    // symlink_status looks at the link itself; status would follow it, and a link to a regular
    // file would pass the test below. A path that does not exist yet counts as not existing and
    // goes on to be written.
    fs::file_status st = fs::symlink_status(path, ec);
    // Replacing a link, a folder or a device would write somewhere the user did not mean.
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        *ctx.err << "Not writing " << shown << ": it exists and is not a regular file.\n";
        return SIN_VINCULAR;
    }
    try {
        // The image is complete in memory before write_secret is entered, so a QrError leaves
        // whatever was at the path untouched.
        base::write_secret(path, qr::png(code));
    } catch (const std::system_error& e) {
        *ctx.err << "Could not write " << shown << ": " << e.code().message() << "\n";
        return SIN_VINCULAR;
    } catch (const qr::QrError& e) {
        *ctx.err << "Could not write " << shown << ": " << e.what() << "\n";
        return SIN_VINCULAR;
    }
    *ctx.out << "QR code of " << base::repr(request.name) << " written to " << shown
             << " (readable by its owner only).\n"
             << KEY_WARNING << " Delete the image once it is scanned.\n";
    return OK;
}

}  // namespace

int qr_command(const Settings& settings, const QrRequest& request, Context& ctx) {
    if (!ctx.is_root) {
        *ctx.err << "Root is required to read a client's configuration. Try: " << try_again(request) << "\n";
        return SIN_VINCULAR;
    }
    // An empty path names nothing, so the file type test in write_png would let it through; it is
    // refused here, before the private key is read.
    if (request.png && request.png->empty()) {
        *ctx.err << "--png needs a file name.\n";
        return SIN_VINCULAR;
    }
    auto backend = wireguard::get_backend(settings);
    std::string conf;
    try {
        conf = wireguard::read_client_conf(*backend, request.name);
    } catch (const ClientConfError& e) {
        return refuse(e, request.name, *backend, ctx);
    }
    qr::QrCode code;
    try {
        // The text of a QrError is the end of the sentence printed below, as in "is too long for a
        // QR code (3000 bytes)".
        code = qr::encode(conf);
    } catch (const qr::QrError& e) {
        *ctx.err << "The configuration of " << base::repr(request.name) << " is " << e.what()
                 << ": hand over its file instead.\n";
        return SIN_VINCULAR;
    }
    if (request.png) return write_png(code, request, ctx);

    qr::TerminalLook look{ctx.style.color, ctx.style.unicode};
    // A code 57 modules wide needs 57 + 2 * 2 = 61 columns with half blocks but 122 without, so
    // only the second draws the warning on 80 columns. The code is printed all the same, and a
    // width of 0 or less skips the comparison.
    int needed = qr::terminal_columns(code, look);
    if (ctx.columns > 0 && ctx.columns < needed)
        *ctx.err << "The terminal is " << ctx.columns << " columns wide and the code needs " << needed
                 << ": widen it, or write an image with --png FILE.\n";
    *ctx.out << qr::terminal_text(code, look) << "Client " << base::repr(request.name)
             << ": scan it with the WireGuard app (add a tunnel, from a QR code).\n"
             << KEY_WARNING << "\n";
    return OK;
}

}  // namespace ovrin::tandrel::cli
