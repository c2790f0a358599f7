#include "tests/support/barcodes.h"

#include <png.h>
#include <zbar.h>

#include <memory>

namespace teevend::testing {
namespace {

// The PNG's pixels as 8-bit grey.
bool grey_pixels(const std::string& png, unsigned* width, unsigned* height,
                 std::vector<unsigned char>* grey) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return false;
  image.format = PNG_FORMAT_GRAY;
  grey->resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, grey->data(), 0, nullptr) == 0) return false;
  *width = image.width;
  *height = image.height;
  return true;
}

}  // namespace

bool png_size(const std::string& png, unsigned* width, unsigned* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return false;
  *width = image.width;
  *height = image.height;
  png_image_free(&image);
  return true;
}

std::vector<std::string> read_barcodes(const std::string& png) {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> grey;
  if (!grey_pixels(png, &width, &height, &grey)) return {};
  std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> image(
      zbar::zbar_image_create(), zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), width, height);
  zbar::zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
  std::vector<std::string> read;
  if (zbar::zbar_scan_image(scanner.get(), image.get()) < 0) return read;
  for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image.get()); s != nullptr;
       s = zbar::zbar_symbol_next(s)) {
    read.push_back(
        std::string(zbar::zbar_get_symbol_name(zbar::zbar_symbol_get_type(s))) + ":" +
        std::string(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s)));
  }
  return read;
}

}  // namespace teevend::testing
