// A ticket as the customer gets it: a label with the ticket's Code 128
// barcode, the ticket in plain text under it, its balls and when it stops
// being valid. Drawn for a label or receipt printer (one PNG a ticket, as
// many dots across as the printer prints) or on sheets of labels for an
// office printer (one PDF file a run, a page a sheet of the stock the range
// bought). The barcode is libzint's, the drawing and the text cairo's, the
// PNG libpng's; the bytes are made in memory and written by the caller
// through platform/.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace teevend {

struct Label {
  std::string ticket;  // what the barcode carries, and the text under it
  int balls = 0;
  // "YYYY-MM-DD HH:MM", local time: the last minute the ticket is taken in
  // (the end of its last day, 23:59, for the tickets issued now).
  std::string valid_until;
  // The line under the ticket in place of its balls (a ball card's balance
  // and draw); empty: the balls.
  std::string detail = {};
};

// A sheet of labels: its paper, and where its labels are on it, in
// millimetres from the page's top left corner. The labels are `columns`
// across and `rows` down; the first one's top left corner is at (`left`,
// `top`), and each next one `column_pitch` to the right or `row_pitch`
// down (the label's size and the gap after it).
struct Stock {
  std::string_view name;   // as --stock takes it
  std::string_view about;  // what it is, in words (its calibration page says it)
  double page_width = 0, page_height = 0;
  int columns = 0, rows = 0;
  double label_width = 0, label_height = 0;
  double left = 0, top = 0;
  double column_pitch = 0, row_pitch = 0;
  bool cut_lines = false;  // plain paper: a faint line around each label to cut along
};

// The stocks a page can be printed for, the default first; "card" is a
// page the size of a card (85.6 x 54 mm) with one label on it, for a card
// printer or a label of that size.
std::span<const Stock> stocks();
// The stock called `name`; nullptr when none is.
const Stock* find_stock(std::string_view name);

// The labels a page of `stock` holds.
int labels_per_page(const Stock& stock);

// A receipt or label printer: the dots it prints across and its dots an
// inch. A 58 mm roll's printer prints 48 mm, 384 dots at 203 dpi; an 80 mm
// roll's prints 72 mm, 576 dots.
struct Printer {
  int dots = 0, dpi = 0;
};
inline constexpr Printer kRoll58 = {384, 203};
inline constexpr Printer kRoll80 = {576, 203};

// One label as a PNG of one bit a dot, black on white, exactly as wide as
// the printer prints and as high as what it carries, that gives its
// resolution (so that it prints at its size); the barcode's bars are whole
// dots wide and grow with the width, the text with them. A barcode that
// fits across only at one dot a bar (a ball card's on a 58 mm roll) is
// turned a quarter, its bars along the roll at two dots each. EINVAL when
// the barcode does not fit the width (what it needs is told).
Status label_png(const Label& label, const Printer& printer, std::string* png);

// The pages of `stock` for `labels`, in their order, row by row, as one
// PDF file (its fonts in it: nothing is fetched to print it). Each label's
// content is centred on its label, its bars well within the label's edges.
Status sheets_pdf(const std::vector<Label>& labels, const Stock& stock, std::string* pdf);

// A page of `stock` that shows its grid, for printing on plain paper and
// holding against a sheet of the stock: each label's outline, number and
// centre, and a 100 mm rule to check that the printer printed it at its
// size.
Status calibration_pdf(const Stock& stock, std::string* pdf);

}  // namespace teevend
