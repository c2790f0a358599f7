// What a real barcode reader reads in a picture: libzbar's scanner over a
// PNG file, every symbology it knows turned on.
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

}  // namespace teevend::testing
