// A ticket as the customer gets it: a label with the ticket's Code 128
// barcode, the ticket in plain text under it, its balls and when it stops
// being valid (its last day and the hour on it). Drawn for a label or
// receipt printer (one PNG a ticket, a given width at a given resolution)
// or on sheets of labels for an office printer (SVG pages of a grid of
// labels). The barcode is libzint's, the drawing and the text cairo's, the
// PNG libpng's; the bytes are made in memory and written by the caller
// through platform/.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace teevend {

struct Label {
  std::string ticket;  // what the barcode carries, and the text under it
  int balls = 0;
  std::string valid_until;  // "YYYY-MM-DD HH:MM", local time: the last day and its hour
};

// A sheet's paper, in millimetres.
struct Paper {
  double width_mm = 210, height_mm = 297;
};
inline constexpr Paper kA4 = {210, 297};
inline constexpr Paper kLetter = {215.9, 279.4};

// The labels a page of `paper` holds (a grid of 63.5 x 38.1 mm labels, three
// across and seven down on A4 and on letter: 21).
int labels_per_page(const Paper& paper);

// One label `width_mm` wide at `dpi` dots an inch, as a PNG of one bit a
// dot, black on white, that gives its resolution (so that it prints at its
// width); the barcode's bars are whole dots wide. EINVAL when the barcode does not fit
// the width (what it needs is told).
Status label_png(const Label& label, double width_mm, int dpi, std::string* png);

// A page of `paper` with `labels` (at most labels_per_page) in its grid, row
// by row, as a self-contained SVG file: the text's glyphs are drawn in it,
// nothing is fetched.
Status sheet_svg(const std::vector<Label>& labels, const Paper& paper, std::string* svg);

}  // namespace teevend
