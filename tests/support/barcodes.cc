#include "tests/support/barcodes.h"

#include <png.h>
#include <zbar.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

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

bool grey_image(const std::string& png, GreyImage* out) {
  return grey_pixels(png, &out->width, &out->height, &out->dots);
}

std::vector<std::string> render_pdf(const std::string& path, int dpi) {
  TempDir dir;
  RunResult r = run_program("/usr/bin/pdftoppm", dir.path(), "",
                            {.args = {"-r", std::to_string(dpi), "-gray", "-png",
                                      std::filesystem::absolute(path).string(), dir.file("page")}});
  if (r.status != 0) return {};
  // page-1.png, page-2.png ... (page-01.png from ten pages on): in order by
  // their number.
  std::vector<std::pair<long, std::string>> pages;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("page-")) continue;
    pages.emplace_back(std::stol(name.substr(5)), e.path().string());
  }
  std::sort(pages.begin(), pages.end());
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(read_file(p.second));
  return out;
}

std::vector<std::string> pdf_text(const std::string& path) {
  TempDir dir;
  RunResult r = run_program(
      "/usr/bin/pdftotext", dir.path(), "",
      {.args = {"-layout", std::filesystem::absolute(path).string(), dir.file("text")}});
  if (r.status != 0) return {};
  // Pages end in a form feed.
  std::vector<std::string> pages;
  const std::string text = read_file(dir.file("text"));
  std::size_t from = 0;
  for (std::size_t at = text.find('\f'); at != std::string::npos; at = text.find('\f', from)) {
    pages.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return pages;
}

std::vector<std::string> read_barcodes(const std::string& png) {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> grey;
  if (!grey_pixels(png, &width, &height, &grey)) return {};
  std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  // The labels print Code 128 alone, and a scanner at a station is set to
  // read it: zbar's other decoders now and then take a piece of a printed
  // page (a line of its text) for a Code 39 symbol.
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_CODE128, zbar::ZBAR_CFG_ENABLE, 1);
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
