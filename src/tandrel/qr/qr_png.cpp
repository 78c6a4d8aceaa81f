// The PNG form of a code, through libpng's simplified writing interface.
#include <png.h>

#include "tandrel/qr/qr.h"

namespace ovrin::tandrel::qr {

std::string png(const QrCode& code, int scale, int margin) {
    const int modules = code.size() + 2 * margin;
    const int side = modules * scale;
    // Starts all white, so only dark modules are painted. Rows follow each other without padding,
    // which is the layout that the row stride of 0 below tells libpng to expect.
    std::vector<png_byte> pixels(static_cast<size_t>(side) * static_cast<size_t>(side), 0xff);
    // With scale 8 and margin 4, pixels 0 to 31 map to modules -4 to -1, which dark() reports as
    // light, and pixel 32 starts module 0.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (code.dark(x / scale - margin, y / scale - margin))
                pixels[static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)] = 0;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(side);
    image.height = static_cast<png_uint_32>(side);
    image.format = PNG_FORMAT_GRAY;
    // Copies the message before freeing the image, and always throws, so the code after a call
    // runs only on success.
    auto fail = [&image] {
        std::string why = image.message;
        png_image_free(&image);
        throw QrError("could not write the PNG image: " + why);
    };
    png_alloc_size_t size = 0;
    // First the size it takes, then the image itself.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) || size == 0) fail();
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) fail();
    out.resize(size);
    return out;
}

}  // namespace ovrin::tandrel::qr
