// QR codes of client configurations, as the WireGuard mobile apps import them:
// the code itself (libqrencode), drawn for a terminal with half blocks, and as a
// PNG image (libpng). No Qt: `ovrin qr` uses it on machines without a screen and
// the desktop paints the same modules in its dialog.
//
// This module and `ovrin qr` form the library ovrin_qr, which only `ovrin` and the
// desktop program link, so the other headless tools never load libqrencode or
// libpng.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::tandrel::qr {

// The text does not fit in a QR code (or the encoder failed).
class QrError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Light modules around the code that readers need to find it: the standard four
// in images; two on a terminal, whose own background frames it, so that larger
// configurations still fit 80 columns.
inline constexpr int IMAGE_MARGIN = 4;
inline constexpr int TERMINAL_MARGIN = 2;
inline constexpr int PNG_SCALE = 8;  // image pixels per module

// The modules of one code, without the quiet zone.
class QrCode {
public:
    QrCode() = default;
    QrCode(int size, std::vector<bool> dark) : size_(size), dark_(std::move(dark)) {}

    int size() const { return size_; }  // modules per side
    // Whether the module at column x, row y is dark; outside the code (the
    // quiet zone) every module is light.
    bool dark(int x, int y) const {
        return x >= 0 && y >= 0 && x < size_ && y < size_ && dark_[static_cast<size_t>(y * size_ + x)];
    }

private:
    int size_ = 0;
    std::vector<bool> dark_;
};

// The smallest code that holds `text` byte for byte, with low error correction
// (a configuration read off a screen needs little, and low keeps the code small
// enough for a terminal). Throws QrError when the text is too long for any code.
QrCode encode(std::string_view text);

// How the terminal text is drawn. With `color` the code brings its own black and
// white (fixed colours, not the terminal's theme), so it reads the same on a
// dark or a light terminal; without, dark modules are the printed characters, as
// on paper. `unicode`: half blocks, two module rows per line; otherwise each
// module is two characters wide on a line of its own.
struct TerminalLook {
    bool color = false;
    bool unicode = true;
};

// The code as lines of text, each ending in LF, quiet zone included.
std::string terminal_text(const QrCode& code, const TerminalLook& look, int margin = TERMINAL_MARGIN);
// Columns that text needs.
int terminal_columns(const QrCode& code, const TerminalLook& look, int margin = TERMINAL_MARGIN);

// The code as a greyscale PNG file's bytes: `scale` pixels per module, black on
// white, quiet zone included. Throws QrError when libpng fails.
std::string png(const QrCode& code, int scale = PNG_SCALE, int margin = IMAGE_MARGIN);

}  // namespace ovrin::tandrel::qr
