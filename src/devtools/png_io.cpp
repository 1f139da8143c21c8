/*
 * Writes and reads 8-bit RGBA PNG files through libpng's simplified API, using tray::Image's
 * packed pixel buffer on both sides.
 */
#include "png_io.h"

#include <png.h>

namespace orvanite::devtools {

bool write_png(const std::string& path, const tray::Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // Straight alpha, no gamma change: the bytes round-trip exactly.
  return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

std::optional<tray::Image> read_png(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // The header has to be read first to get the size the pixel buffer needs.
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  tray::Image image(png.width, png.height);
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    // Releases libpng's read state, since the failed read leaves it held.
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

}  // namespace orvanite::devtools
