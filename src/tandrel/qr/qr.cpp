#include "tandrel/qr/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace ovrin::tandrel::qr {

namespace {

struct FreeCode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

const char* const UPPER_HALF = "\u2580";
const char* const LOWER_HALF = "\u2584";
const char* const FULL_BLOCK = "\u2588";

// Black and white from the 16 colours every terminal knows, then the same from
// the 256-colour cube, which themes leave alone (a terminal without it keeps the first).
const char* const BLACK_ON_WHITE = "\033[30;107m\033[38;5;16;48;5;231m";
const char* const WHITE_ON_WHITE = "\033[97;107m\033[38;5;231;48;5;231m";
const char* const BLACK_ON_BLACK = "\033[30;40m\033[38;5;16;48;5;16m";
const char* const RESET = "\033[0m";

}  // namespace

QrCode encode(std::string_view text) {
    std::unique_ptr<QRcode, FreeCode> code;
    errno = 0;
    if (text.find('\0') == std::string_view::npos) {
        // Lets the encoder switch to denser modes for runs of digits and capitals.
        std::string copy(text);
        code.reset(QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    } else {
        code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, QR_ECLEVEL_L));
    }
    if (!code) {
        if (errno == ERANGE) throw QrError("too long for a QR code (" + std::to_string(text.size()) + " bytes)");
        throw QrError("could not make the QR code");
    }
    int size = code->width;
    std::vector<bool> dark(static_cast<size_t>(size) * static_cast<size_t>(size));
    for (size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
    return QrCode(size, std::move(dark));
}

int terminal_columns(const QrCode& code, const TerminalLook& look, int margin) {
    int modules = code.size() + 2 * margin;
    return look.unicode ? modules : 2 * modules;
}

std::string terminal_text(const QrCode& code, const TerminalLook& look, int margin) {
    const int first = -margin, end = code.size() + margin;
    std::string out;
    if (look.unicode) {
        // Each character is two modules, one above the other: the upper half block
        // draws the upper one in the foreground, the lower half the lower one.
        for (int y = first; y < end; y += 2) {
            if (look.color) out += BLACK_ON_WHITE;
            for (int x = first; x < end; ++x) {
                bool top = code.dark(x, y), bottom = y + 1 < end && code.dark(x, y + 1);
                out += top && bottom ? FULL_BLOCK : top ? UPPER_HALF : bottom ? LOWER_HALF : " ";
            }
            if (look.color) out += RESET;
            out += '\n';
        }
        return out;
    }
    for (int y = first; y < end; ++y) {
        const char* painted = nullptr;
        for (int x = first; x < end; ++x) {
            bool on = code.dark(x, y);
            if (look.color) {
                const char* wanted = on ? BLACK_ON_BLACK : WHITE_ON_WHITE;
                if (wanted != painted) out += wanted;
                painted = wanted;
                out += "  ";
            } else {
                out += on ? "##" : "  ";
            }
        }
        if (look.color) out += RESET;
        out += '\n';
    }
    return out;
}

}  // namespace ovrin::tandrel::qr
