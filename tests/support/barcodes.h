// What a real barcode reader reads in a picture: libzbar's scanner over a
// PNG file, every symbology it knows turned on; and the pages of a PDF file
// as a printer prints them, rendered by poppler's pdftoppm, with their text
// as pdftotext reads it.
#pragma once

#include <string>
#include <vector>

namespace teevend::testing {

// The data of every barcode zbar finds in the PNG `png` (the file's bytes),
// each with its symbology ("CODE-128:ABC"), in the order zbar gives them;
// nothing when the picture cannot be read.
std::vector<std::string> read_barcodes(const std::string& png);

// The PNG bytes' size in pixels; false when they cannot be read.
bool png_size(const std::string& png, unsigned* width, unsigned* height);

// A picture of 8-bit grey dots, row by row (0 black, 255 white).
struct GreyImage {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> dots;
  unsigned char at(unsigned x, unsigned y) const { return dots[y * width + x]; }
};
// The PNG bytes' dots in grey; false when they cannot be read.
bool grey_image(const std::string& png, GreyImage* out);

// Each page of the PDF file at `path` rendered at `dpi` dots an inch, as
// PNG bytes in grey, in order; nothing when pdftoppm cannot render it.
std::vector<std::string> render_pdf(const std::string& path, int dpi);

// The text of each page of the PDF file at `path`, as pdftotext reads it.
std::vector<std::string> pdf_text(const std::string& path);

}  // namespace teevend::testing
