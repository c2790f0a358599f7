#include "labels/labels.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <errno.h>
#include <png.h>
#include <zint.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace teevend {
namespace {

// Code 128 wants a quiet zone of ten modules on either side of the bars.
constexpr int kQuietModules = 10;

// A ticket's barcode, in libzint's units: its bars and the whole symbol's
// size with its quiet zones.
struct Barcode {
  struct Bar {
    double x, y, width, height;
  };
  std::vector<Bar> bars;
  double width = 0, height = 0;
  int modules = 0;  // across, the quiet zones too
};

Status encode(const std::string& data, Barcode* out) {
  std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> symbol(ZBarcode_Create(), ZBarcode_Delete);
  if (!symbol) return Status{ENOMEM, "barcode: no memory for a symbol"};
  symbol->symbology = BARCODE_CODE128;
  symbol->input_mode = DATA_MODE;
  symbol->show_hrt = 0;  // the text under it is drawn here
  symbol->whitespace_width = kQuietModules;
  int r = ZBarcode_Encode_and_Buffer_Vector(symbol.get(),
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()), 0);
  if (r >= ZINT_ERROR || symbol->vector == nullptr) {
    return Status{EINVAL, "barcode of ticket " + data + ": " + symbol->errtxt};
  }
  Barcode b;
  for (const zint_vector_rect* rect = symbol->vector->rectangles; rect != nullptr;
       rect = rect->next) {
    b.bars.push_back({rect->x, rect->y, rect->width, rect->height});
  }
  b.width = symbol->vector->width;
  b.height = symbol->vector->height;
  b.modules = symbol->width + 2 * kQuietModules;
  *out = std::move(b);
  return Status::Ok();
}

// The sizes of a label's parts, in millimetres.
struct Layout {
  double margin = 2;  // at either side of the barcode's quiet zones, and above and below
  double bar_height = 12;
  double gap = 1.5;         // between the bars and the ticket's text
  double token_size = 4.2;  // the ticket's text, bold
  double line_size = 3.2;   // the balls and the end of validity
};

// From the top of the bars to the baseline of the last line, in
// millimetres: what is drawn of a label, its margins aside.
double content_height(const Layout& l) {
  return l.bar_height + l.gap + l.token_size * 0.8 + 2 * l.line_size * 1.35;
}

// Draws `text` centred on `centre`, at most `room` wide: smaller than
// `size` when it would be wider.
void centred_text(cairo_t* cr, const std::string& text, double centre, double baseline, double size,
                  double room, bool bold) {
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  if (e.x_advance > room) {
    cairo_set_font_size(cr, size * room / e.x_advance);
    cairo_text_extents(cr, text.c_str(), &e);
  }
  cairo_move_to(cr, centre - e.x_advance / 2, baseline);
  cairo_show_text(cr, text.c_str());
}

std::string balls_text(int balls) {
  return std::to_string(balls) + (balls == 1 ? " ball" : " balls");
}

// Draws `label` in the box at `x`, `w` wide, the bars' top at `top`, in
// units of `u` a millimetre; with `whole_dots` each module of the barcode is
// a whole number of units (dots). EINVAL when a module would be less than
// one.
Status draw_label(cairo_t* cr, const Barcode& code, const Label& label, const Layout& l, double x,
                  double top, double w, double u, bool whole_dots) {
  const double margin = l.margin * u;
  double module = (w - 2 * margin) / code.modules;
  if (whole_dots) module = std::floor(module);
  if (module < 1 && whole_dots) {
    return Status{EINVAL, "the barcode of ticket " + label.ticket + " needs " +
                              std::to_string(code.modules) + " dots across and the label has " +
                              std::to_string(static_cast<long>(w - 2 * margin)) +
                              " within its margins"};
  }
  const double sx = module * code.modules / code.width;
  const double bar_height = l.bar_height * u;
  const double sy = bar_height / code.height;
  double left = x + (w - code.width * sx) / 2;
  if (whole_dots) left = std::round(left);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const Barcode::Bar& b : code.bars) {
    cairo_rectangle(cr, left + b.x * sx, top + b.y * sy, b.width * sx, b.height * sy);
  }
  cairo_fill(cr);
  const double centre = x + w / 2;
  double baseline = top + bar_height + (l.gap + l.token_size * 0.8) * u;
  const double room = w - 2 * margin;
  centred_text(cr, label.ticket, centre, baseline, l.token_size * u, room, true);
  baseline += l.line_size * 1.35 * u;
  centred_text(cr, label.detail.empty() ? balls_text(label.balls) : label.detail, centre, baseline,
               l.line_size * u, room, false);
  baseline += l.line_size * 1.35 * u;
  if (!label.valid_until.empty()) {
    centred_text(cr, "valid until " + label.valid_until, centre, baseline, l.line_size * u, room,
                 false);
  }
  return Status::Ok();
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void append_png(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Writes the picture `pixels` (cairo's RGB24, `stride` bytes a line) with
// `png`, one bit a dot, and its resolution; `row` holds a line of bits.
// libpng tells its errors by a longjmp to here: false. No C++ object lives
// in this frame, so that the jump skips no destructor.
bool write_png(png_structp png, png_infop info, const unsigned char* pixels, int width, int height,
               int stride, int dpi, png_bytep row) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const auto per_metre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
  png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(width + 7) / 8;
  for (int y = 0; y < height; ++y) {
    std::memset(row, 0, row_bytes);
    const auto* line = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
    for (int x = 0; x < width; ++x) {
      // White (a set bit) where the dot's green is light.
      if (((line[x] >> 8) & 0xff) >= 128) row[x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

// The drawn label as a PNG of one bit a dot, black or white, that says its
// resolution (pHYs: dots a metre), so that a printer's driver prints it at
// its width.
Status encode_png(cairo_surface_t* surface, int dpi, std::string* out) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Status{ENOMEM, "label: no memory for the PNG"};
  }
  std::string bytes;
  std::vector<png_byte> row(static_cast<std::size_t>(width + 7) / 8);
  // The bytes go to memory: nothing to flush (libpng's own flush would take
  // them for a FILE).
  png_set_write_fn(png, &bytes, append_png, [](png_structp) {});
  bool made = write_png(png, info, cairo_image_surface_get_data(surface), width,
                        cairo_image_surface_get_height(surface),
                        cairo_image_surface_get_stride(surface), dpi, row.data());
  png_destroy_write_struct(&png, &info);
  if (!made) return Status{EIO, "label: the PNG could not be made"};
  *out = std::move(bytes);
  return Status::Ok();
}

Status cairo_failed(const char* what, cairo_status_t status) {
  return Status{EIO, std::string(what) + ": " + cairo_status_to_string(status)};
}

// The stocks, in millimetres. A4 is 210 x 297 mm, US letter 215.9 x 279.4
// (8.5 x 11 in).
constexpr Stock kStocks[] = {
    // Plain paper: the grid in the middle of the page, lines to cut along.
    {"a4-plain", "A4 plain paper, 21 labels of 63.5 x 38.1 mm to cut out", 210, 297, 3, 7, 63.5,
     38.1, 9.75, 15.15, 63.5, 38.1, true},
    {"letter-plain", "US letter plain paper, 21 labels of 63.5 x 38.1 mm to cut out", 215.9, 279.4,
     3, 7, 63.5, 38.1, 12.7, 6.35, 63.5, 38.1, true},
    // A4 sheets of 21 labels of 63.5 x 38.1 mm, 2.54 mm between the columns.
    {"a4-21", "A4 sheets of 21 labels of 63.5 x 38.1 mm", 210, 297, 3, 7, 63.5, 38.1, 7.25, 15.15,
     66.04, 38.1, false},
    // A4 sheets of 24 labels of 63.5 x 33.9 mm, 2.54 mm between the columns.
    {"a4-24", "A4 sheets of 24 labels of 63.5 x 33.9 mm", 210, 297, 3, 8, 63.5, 33.9, 7.25, 12.9,
     66.04, 33.9, false},
    // US letter sheets of 30 labels of 2 5/8 x 1 in, 1/8 in between the
    // columns, 3/16 in side margins and 1/2 in top margin.
    {"letter-30", "US letter sheets of 30 labels of 2 5/8 x 1 in", 215.9, 279.4, 3, 10, 66.675,
     25.4, 4.7625, 12.7, 69.85, 25.4, false},
    // A card's size (ISO/IEC 7810 ID-1), one label filling the page: for a
    // card printer, or a label of that size stuck on a blank card.
    {"card", "a page of one label the size of a card, 85.6 x 54 mm", 85.6, 54, 1, 1, 85.6, 54, 0, 0,
     85.6, 54, false},
};

// The layout of a label on a sheet's label `height` mm high: the bars as
// high as the label leaves room for, up to 15 mm.
Layout sheet_layout(double height) {
  Layout l;
  l.margin = 2.5;
  if (height < 30) {
    l.token_size = 3.4;
    l.line_size = 2.6;
  }
  // 2 mm above and below, the text under the bars.
  l.bar_height = 0;
  const double text = content_height(l);
  l.bar_height = std::min(15.0, height - 2 * 2 - text);
  return l;
}

// Where the label `i` of a page of `stock` is: its top left corner, in mm.
void label_corner(const Stock& stock, int i, double* x, double* y) {
  *x = stock.left + (i % stock.columns) * stock.column_pitch;
  *y = stock.top + (i / stock.columns) * stock.row_pitch;
}

// A PDF file of `pages` pages of `stock`, each drawn by `draw_page`.
Status make_pdf(const Stock& stock, int pages,
                const std::function<Status(cairo_t*, int)>& draw_page, std::string* pdf) {
  const double u = 72 / 25.4;  // cairo's PDF pages are in points
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      append, &bytes, stock.page_width * u, stock.page_height * u);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "teevend-registry");
  cairo_t* cr = cairo_create(surface);
  Status st;
  for (int p = 0; p < pages && st.ok(); ++p) {
    cairo_save(cr);
    cairo_scale(cr, u, u);  // millimetres from here
    st = draw_page(cr, p);
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (!st.ok()) return st;
  if (drawn != CAIRO_STATUS_SUCCESS) return cairo_failed("sheet", drawn);
  if (finished != CAIRO_STATUS_SUCCESS) return cairo_failed("sheet", finished);
  *pdf = std::move(bytes);
  return Status::Ok();
}

}  // namespace

std::span<const Stock> stocks() {
  return kStocks;
}

const Stock* find_stock(std::string_view name) {
  for (const Stock& s : kStocks) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

int labels_per_page(const Stock& stock) {
  return stock.columns * stock.rows;
}

Status label_png(const Label& label, const Printer& printer, std::string* png) {
  Barcode code;
  Status st = encode(label.ticket, &code);
  if (!st.ok()) return st;
  const double u = printer.dpi / 25.4;
  Layout l;
  // A barcode that fits across the roll only at one dot a bar (a ball
  // card's on a 58 mm roll), which a reader may well miss, is turned: its
  // bars run along the roll, two dots each, the label as long as they need.
  const double across = std::floor((printer.dots - 2 * l.margin * u) / code.modules);
  const bool turned = across == 1;
  const int width =
      turned ? static_cast<int>(std::ceil(2 * code.modules + 2 * l.margin * u)) : printer.dots;
  // The bars as wide as the width lets them be in whole dots, as high as a
  // quarter of their width (10 mm at least), the text in proportion.
  const double module = turned ? 2 : across;
  const double bars_mm = module * (code.modules - 2 * kQuietModules) / u;
  l.bar_height = std::max(10.0, bars_mm / 4);
  // Never wider than the label: the ticket is 10 characters of DejaVu Sans
  // Mono (a ball card 16), 0.6 of its size each, the validity 28.
  const double room_mm = width / u - 2 * l.margin;
  const double chars = static_cast<double>(std::max<std::size_t>(10, label.ticket.size()));
  l.token_size = std::min(std::clamp(bars_mm / 9, 3.0, 8.0), room_mm / (chars * 0.62));
  l.line_size = std::min(l.token_size * 0.75, room_mm / (28 * 0.62));
  l.gap = l.token_size * 0.35;
  const int height = static_cast<int>(std::ceil((2 * l.margin + content_height(l)) * u));
  if (turned && height > printer.dots) {
    return Status{EINVAL,
                  "the label of ticket " + label.ticket + " needs " + std::to_string(height) +
                      " dots across, turned, and the printer has " + std::to_string(printer.dots)};
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  // Black and white dots alone, for a thermal printer: no grey edges.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  st = draw_label(cr, code, label, l, 0, std::round(l.margin * u), width, u, true);
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (st.ok() && drawn != CAIRO_STATUS_SUCCESS) st = cairo_failed("label", drawn);
  if (st.ok() && turned) {
    // A quarter turn clockwise onto the roll's width, in the middle of it:
    // (x, y) goes to (left + height - y, x), dot for dot.
    cairo_surface_t* roll = cairo_image_surface_create(CAIRO_FORMAT_RGB24, printer.dots, width);
    cairo_t* turn = cairo_create(roll);
    cairo_set_source_rgb(turn, 1, 1, 1);
    cairo_paint(turn);
    cairo_translate(turn, (printer.dots - height) / 2 + height, 0);
    cairo_rotate(turn, M_PI / 2);
    cairo_set_source_surface(turn, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(turn), CAIRO_FILTER_NEAREST);
    cairo_paint(turn);
    drawn = cairo_status(turn);
    cairo_destroy(turn);
    cairo_surface_destroy(surface);
    surface = roll;
    if (drawn != CAIRO_STATUS_SUCCESS) st = cairo_failed("label", drawn);
  }
  if (st.ok()) st = encode_png(surface, printer.dpi, png);
  cairo_surface_destroy(surface);
  return st;
}

Status sheets_pdf(const std::vector<Label>& labels, const Stock& stock, std::string* pdf) {
  std::vector<Barcode> codes(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    Status st = encode(labels[i].ticket, &codes[i]);
    if (!st.ok()) return st;
  }
  const int per_page = labels_per_page(stock);
  const int pages = static_cast<int>((labels.size() + per_page - 1) / per_page);
  const Layout layout = sheet_layout(stock.label_height);
  auto page = [&](cairo_t* cr, int p) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const std::size_t first = static_cast<std::size_t>(p) * per_page;
    for (std::size_t i = first; i < labels.size() && i < first + per_page; ++i) {
      double x = 0, y = 0;
      label_corner(stock, static_cast<int>(i - first), &x, &y);
      if (stock.cut_lines) {
        // A faint line to cut along.
        cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
        cairo_set_line_width(cr, 0.2);
        cairo_rectangle(cr, x, y, stock.label_width, stock.label_height);
        cairo_stroke(cr);
      }
      // What is drawn in the middle of the label.
      const double top = y + (stock.label_height - content_height(layout)) / 2;
      Status st = draw_label(cr, codes[i], labels[i], layout, x, top, stock.label_width, 1, false);
      if (!st.ok()) return st;
    }
    return Status::Ok();
  };
  return make_pdf(stock, pages, page, pdf);
}

Status calibration_pdf(const Stock& stock, std::string* pdf) {
  auto page = [&stock](cairo_t* cr, int) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.2);
    for (int i = 0; i < labels_per_page(stock); ++i) {
      double x = 0, y = 0;
      label_corner(stock, i, &x, &y);
      cairo_rectangle(cr, x, y, stock.label_width, stock.label_height);
      const double cx = x + stock.label_width / 2, cy = y + stock.label_height / 2;
      cairo_move_to(cr, cx - 3, cy);
      cairo_line_to(cr, cx + 3, cy);
      cairo_move_to(cr, cx, cy - 3);
      cairo_line_to(cr, cx, cy + 3);
      cairo_stroke(cr);
      centred_text(cr, std::to_string(i + 1), cx, y + 5, 3, stock.label_width, false);
    }
    char about[300];
    std::snprintf(about, sizeof about,
                  "%s (%s): the first label %g mm from the left and %g mm from the top, one "
                  "every %g mm across and %g mm down",
                  std::string(stock.name).c_str(), std::string(stock.about).c_str(), stock.left,
                  stock.top, stock.column_pitch, stock.row_pitch);
    const double below = stock.top + stock.rows * stock.row_pitch;
    const double bottom = below + (stock.page_height - below) / 2;
    centred_text(cr, about, stock.page_width / 2, std::max(3.0, stock.top / 2 + 1), 2.4,
                 stock.page_width - 20, false);
    // 100 mm, marked every 10 mm, to check the printer's scale.
    const double rule = (stock.page_width - 100) / 2;
    cairo_move_to(cr, rule, bottom);
    cairo_line_to(cr, rule + 100, bottom);
    for (int mm = 0; mm <= 100; mm += 10) {
      cairo_move_to(cr, rule + mm, bottom - (mm % 50 == 0 ? 2 : 1));
      cairo_line_to(cr, rule + mm, bottom);
    }
    cairo_stroke(cr);
    return Status::Ok();
  };
  return make_pdf(stock, 1, page, pdf);
}

}  // namespace teevend
