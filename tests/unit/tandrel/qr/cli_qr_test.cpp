/*
 * Runs the ovrin command line with `qr` against a temporary server folder and checks what a user
 * gets: the PNG, the drawing in the terminal, the messages and the exit code. Server writes the
 * config, the WireGuard .conf and the client files, and points the command's context at string
 * streams. Both kinds of output are checked by a round trip, in which the code is read back and
 * compared with the client's configuration. A terminal drawing takes one step more, as modules_of
 * first turns its characters into modules from which a PNG is made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "lib/qr_check.h"
#include "lib/testutil.h"
#include "tandrel/cli/cli.h"
#include "tandrel/qr/qr.h"

namespace ovrin::tandrel::cli {
namespace {

using testing::LONG_CONF;
using testing::SHORT_CONF;
using testing::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

const char* const PRIVATE_KEY = "ePVnG9pKpkbVC1DAfcCPtinPymD0ATc0Wp4sKro2ZEp=";

// A server with named peers in its .conf and their client files beside, as the
// native backend keeps them.
struct Server {
    // tmp is declared first and so exists when the paths here are built. ctx keeps the addresses
    // of this object's own streams, which is why a Server has to stay where it was made.
    explicit Server(const std::string& backend = "native") {
        config = tmp.write("config.yaml", "data_dir: " + (tmp / "data").string() + "\nwireguard:\n  backend: " +
                                              backend + "\n  interface: wgq0\n  server_conf: " + server_conf().string() +
                                              "\n  configs_dir: " + (tmp / "clients").string() + "\n");
        server = "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.8.0.1/24\n";
        tmp.write("wg/wgq0.conf", server);
        ctx.out = &out;
        ctx.err = &err;
        ctx.in = &in;
        ctx.qr = qr_command;
    }
    fs::path server_conf() const { return tmp / "wg" / "wgq0.conf"; }
    fs::path client_file(const std::string& name) const { return tmp / "clients" / (name + ".conf"); }
    // A peer of that name in the server's .conf; its client file when `conf` is given.
    void add(const std::string& name, const std::optional<std::string>& conf = std::string(SHORT_CONF)) {
        static int n = 2;
        server += "\n### begin " + name + "\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n" +
                  "AllowedIPs = 10.8.0." + std::to_string(n++) + "/32\n### end " + name + "\n";
        tmp.write("wg/wgq0.conf", server);
        if (conf) tmp.write("clients/" + name + ".conf", *conf);
    }
    int ovrin(Argv args) {
        // The streams are emptied first, so a test sees the output of its latest command alone.
        out.str("");
        err.str("");
        args.insert(args.begin(), {"--config", config.string()});
        return run(args, ctx);
    }

    TempDir tmp;
    fs::path config;
    std::string server;
    std::ostringstream out, err;
    std::istringstream in;
    Context ctx;
};

// Reads a terminal QR code back into its modules, whichever way it was drawn.
qr::QrCode modules_of(const std::string& text, bool unicode) {
    std::vector<std::vector<bool>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> top, bottom;
        bool dark_background = false;
        for (size_t i = 0; i < line.size();) {
            if (line[i] == '\033') {  // a colour: the non-Unicode form paints modules with its background
                size_t end = line.find('m', i);
                std::string seq = line.substr(i, end - i);
                if (seq.find("48;5;16") != std::string::npos) dark_background = true;
                if (seq.find("48;5;231") != std::string::npos) dark_background = false;
                i = end + 1;
            } else if (!unicode) {
                // A module is two characters wide here, as a character cell is about twice as tall
                // as wide. Without colour, "##" is dark; with it, two spaces are dark or light by
                // the background last set.
                top.push_back(line.compare(i, 2, "##") == 0 || (line.compare(i, 2, "  ") == 0 && dark_background));
                i += 2;
            } else if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), i += 1;
            } else {
                // A block character takes three bytes in UTF-8 and holds two modules, one above
                // the other: the upper half block is dark over light, the lower half block light
                // over dark, the full block dark twice.
                std::string block = line.substr(i, 3);
                top.push_back(block == "\u2580" || block == "\u2588");
                bottom.push_back(block == "\u2584" || block == "\u2588");
                i += 3;
            }
        }
        rows.push_back(top);
        if (unicode) rows.push_back(bottom);
    }
    // The width gives the size, not the number of rows: a QR code's side is odd, so in the Unicode
    // form the last line brings one row too many. At 69 modules, 35 lines give 70 rows and the
    // last is left unread.
    int size = static_cast<int>(rows.front().size());
    std::vector<bool> dark;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) dark.push_back(rows.at(static_cast<size_t>(y)).at(static_cast<size_t>(x)));
    return qr::QrCode(size, dark);
}

TEST(CliQr, ThePngHoldsTheExactConfigurationOwnerOnly) {
    for (const char* conf : {SHORT_CONF, LONG_CONF}) {
        Server s;
        s.add("phone", std::string(conf));
        fs::path png = s.tmp / "phone.png";
        ASSERT_EQ(s.ovrin({"qr", "phone", "--png", png.string()}), OK) << s.err.str();
        EXPECT_EQ(testing::decode_qr(png), conf);
        EXPECT_EQ(testing::file_mode(png), 0600u);
        EXPECT_EQ(s.out.str(), "QR code of 'phone' written to " + png.string() +
                                   " (readable by its owner only).\n"
                                   "It holds the client's private key: show it only to the client's owner. "
                                   "Delete the image once it is scanned.\n");
        EXPECT_EQ(s.err.str(), "");
    }
}

TEST(CliQr, TheTerminalCodeReadsBackInEveryLook) {
    struct Case {
        bool color, unicode;
    } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const auto& c : cases) {
        Server s;
        s.add("phone");
        s.ctx.style.color = c.color;
        s.ctx.style.unicode = c.unicode;
        ASSERT_EQ(s.ovrin({"qr", "phone"}), OK) << s.err.str();
        std::string out = s.out.str();
        // The key may leave the program as modules, but not as readable text that stays in the
        // terminal's history.
        EXPECT_EQ(out.find(PRIVATE_KEY), std::string::npos);
        std::string caption = "Client 'phone': scan it with the WireGuard app (add a tunnel, from a QR code).\n"
                              "It holds the client's private key: show it only to the client's owner.\n";
        ASSERT_GT(out.size(), caption.size());
        ASSERT_EQ(out.substr(out.size() - caption.size()), caption);
        std::string code = out.substr(0, out.size() - caption.size());

        if (c.color) {
            // Black on white of its own, whatever the terminal's colours, on every line.
            std::istringstream lines(code);
            for (std::string line; std::getline(lines, line);) {
                // 30;107 is black on bright white for the block characters. 97;107 is white on
                // white: in the other form the background draws the modules, so the characters
                // must not show.
                EXPECT_EQ(line.rfind(c.unicode ? "\033[30;107m" : "\033[97;107m", 0), 0u) << line;
                EXPECT_EQ(line.substr(line.size() - 4), "\033[0m");
            }
        } else {
            EXPECT_EQ(code.find('\033'), std::string::npos);
        }
        // Drawn as it is, its own quiet zone included, the code decodes to the file.
        qr::QrCode drawn = modules_of(code, c.unicode);
        fs::path image = s.tmp.write("drawn.png", qr::png(drawn, 6, 0));
        EXPECT_EQ(testing::decode_qr(image), SHORT_CONF) << "color " << c.color << " unicode " << c.unicode;
    }
}

TEST(CliQr, WarnsWhenTheTerminalIsTooNarrow) {
    Server s;
    s.add("phone");
    s.ctx.columns = 60;
    // The warning does not make the command fail: the result is still OK. The code needs 69
    // columns, so 60 gives the message and 80 does not.
    EXPECT_EQ(s.ovrin({"qr", "phone"}), OK);
    EXPECT_EQ(s.err.str(), "The terminal is 60 columns wide and the code needs 69: widen it, or write an image "
                           "with --png FILE.\n");
    s.ctx.columns = 80;
    EXPECT_EQ(s.ovrin({"qr", "phone"}), OK);
    EXPECT_EQ(s.err.str(), "");
}

TEST(CliQr, RefusesWhatIsNotAClientsConfiguration) {
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"", "Not a valid client name: ''\n"},
        {"..", "Not a valid client name: '..'\n"},
        {"../wg/wgq0", "Not a valid client name: '../wg/wgq0'\n"},
        {"a\\b", "Not a valid client name: 'a\\\\b'\n"},
        {"tablet", "There is no client named 'tablet' on this server.\nIts clients: phone, laptop\n"},
        {"stray", "There is no client named 'stray' on this server.\nIts clients: phone, laptop\n"},
        {"laptop", "The client 'laptop' has no configuration on this machine (CLIENTS/laptop.conf).\n"},
    };
    for (const auto& c : cases) {
        Server s;
        s.add("phone");
        // A peer in the .conf without a client file, the reverse of stray. The .conf decides who
        // is a client, so the two get different errors.
        s.add("laptop", std::nullopt);
        s.tmp.write("clients/stray.conf", SHORT_CONF);  // a file, but no client of the server
        // The -- ends the options, so that the name is taken as it stands. Names that could lead
        // out of the clients folder are refused for their form, not as unknown clients.
        EXPECT_EQ(s.ovrin({"qr", "--", c.name}), SIN_VINCULAR) << c.name;
        std::string expected = std::regex_replace(c.error, std::regex("CLIENTS"), (s.tmp / "clients").string());
        EXPECT_EQ(s.err.str(), expected);
        EXPECT_EQ(s.out.str(), "");
    }
    Server s;
    EXPECT_EQ(s.ovrin({"qr", "phone"}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(), "There is no client named 'phone' on this server.\n"
                           "It has no clients yet: create them on Ovrin or in the mobile app.\n");

    s.add("phone");
    s.ctx.is_root = false;
    EXPECT_EQ(s.ovrin({"qr", "phone", "--png", "p.png"}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(), "Root is required to read a client's configuration. Try: sudo ovrin qr phone --png p.png\n");
}

TEST(CliQr, PiVpnClientsAreTheFilesOfItsFolder) {
    Server s("pivpn");
    // Written without add(), so the server's .conf names no peer. With this backend a file in the
    // folder is enough, where the native one refuses stray for having nothing else.
    s.tmp.write("clients/phone.conf", SHORT_CONF);
    fs::path png = s.tmp / "phone.png";
    ASSERT_EQ(s.ovrin({"qr", "phone", "--png", png.string()}), OK) << s.err.str();
    EXPECT_EQ(testing::decode_qr(png), SHORT_CONF);
    EXPECT_EQ(s.ovrin({"qr", "laptop"}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(), "There is no client named 'laptop' on this server.\nIts clients: phone\n");
}

TEST(CliQr, WritesTheImageOnlyOverARegularFile) {
    Server s;
    s.add("phone");
    fs::path target = s.tmp.write("elsewhere/passwd", "keep me\n");
    fs::create_directories(s.tmp / "folder.png");
    fs::create_symlink(target, s.tmp / "link.png");
    ::mkfifo((s.tmp / "fifo.png").c_str(), 0600);
    // These would go wrong in different ways if they were opened for writing: a link leads to the
    // file behind it, and a fifo with no reader blocks the open, so the check has to come first.
    for (const char* name : {"folder.png", "link.png", "fifo.png"}) {
        fs::path png = s.tmp / name;
        EXPECT_EQ(s.ovrin({"qr", "phone", "--png", png.string()}), SIN_VINCULAR) << name;
        EXPECT_EQ(s.err.str(), "Not writing " + png.string() + ": it exists and is not a regular file.\n");
    }
    EXPECT_EQ(testing::read_file(target), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(s.tmp / "link.png"));

    // An earlier image (or any file of the user's) is replaced, owner-only.
    fs::path old = s.tmp.write("old.png", "old");
    ::chmod(old.c_str(), 0644);
    // Replacing must also tighten the mode: a plain overwrite would leave the 0644 of the old file
    // on an image with a private key.
    EXPECT_EQ(s.ovrin({"qr", "phone", "--png", old.string()}), OK) << s.err.str();
    EXPECT_EQ(testing::decode_qr(old), SHORT_CONF);
    EXPECT_EQ(testing::file_mode(old), 0600u);

    fs::path nowhere = s.tmp / "missing" / "phone.png";
    EXPECT_EQ(s.ovrin({"qr", "phone", "--png", nowhere.string()}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(), "Could not write " + nowhere.string() + ": No such file or directory\n");
}

TEST(CliQr, AConfigurationTooLongForAnyCode) {
    Server s;
    // The added line has 2 + 3000 + 1 = 3003 bytes, so the 3326 of the message leave 323 for
    // SHORT_CONF. The largest QR code holds 2953 bytes at its lowest error correction, so no size
    // would do.
    s.add("phone", std::string(SHORT_CONF) + "# " + std::string(3000, 'x') + "\n");
    EXPECT_EQ(s.ovrin({"qr", "phone"}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(),
              "The configuration of 'phone' is too long for a QR code (3326 bytes): hand over its file instead.\n");
    EXPECT_EQ(s.out.str(), "");
}

TEST(CliQr, CommandLine) {
    Server s;
    s.add("phone");
    EXPECT_EQ(s.ovrin({"qr"}), 2);
    EXPECT_EQ(s.err.str(), "usage: ovrin qr [-h] [--png FILE] NAME\n"
                           "ovrin qr: error: the following arguments are required: NAME\n");
    EXPECT_EQ(s.ovrin({"qr", "phone", "laptop"}), 2);
    EXPECT_NE(s.err.str().find("unrecognized arguments: laptop"), std::string::npos);
    EXPECT_EQ(s.ovrin({"qr", "phone", "--png"}), 2);
    EXPECT_NE(s.err.str().find("argument --png FILE: expected one argument"), std::string::npos);

    EXPECT_EQ(s.ovrin({"qr", "--help"}), OK);
    EXPECT_NE(s.out.str().find("positional arguments:\n  NAME                  The client's name.\n"),
              std::string::npos)
        << s.out.str();
    EXPECT_EQ(s.ovrin({}), OK);
    EXPECT_NE(s.out.str().find("  qr          A client's configuration as a QR code, for the WireGuard app.\n"),
              std::string::npos);

    // Built without the QR library (a program other than `ovrin` running the table).
    s.ctx.qr = nullptr;
    // The command is still recognised without its function and ends in a message of its own rather
    // than in a call through null.
    EXPECT_EQ(s.ovrin({"qr", "phone"}), SIN_VINCULAR);
    EXPECT_EQ(s.err.str(), "ovrin qr is not available in this build.\n");
}

}  // namespace
}  // namespace ovrin::tandrel::cli
