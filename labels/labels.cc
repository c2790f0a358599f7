#include "labels/labels.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <errno.h>
#include <png.h>
#include <zint.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace teevend {
namespace {

// Code 128 wants a quiet zone of ten modules on either side of the bars.
constexpr int kQuietModules = 10;

// A sheet's label, and the least margin of the page around its grid.
constexpr double kCellWidthMm = 63.5, kCellHeightMm = 38.1, kPageMarginMm = 6;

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
  double margin = 2;
  double bar_height = 12;
  double gap = 1.5;         // between the bars and the ticket's text
  double token_size = 4.2;  // the ticket's text, bold
  double line_size = 3.2;   // the balls and the end of validity
};

// The height of a label `layout` draws, in millimetres.
double label_height(const Layout& l) {
  return l.margin + l.bar_height + l.gap + l.token_size * 0.8 + 2 * l.line_size * 1.35 +
         l.line_size * 0.35 + l.margin;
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

// Draws `label` in the box at (`x`, `y`), `w` wide, in units of `u` a
// millimetre; with `whole_dots` each module of the barcode is a whole
// number of units (dots). EINVAL when a module would be less than one.
Status draw_label(cairo_t* cr, const Barcode& code, const Label& label, const Layout& l, double x,
                  double y, double w, double u, bool whole_dots) {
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
  const double top = y + margin;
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
  centred_text(cr, balls_text(label.balls), centre, baseline, l.line_size * u, room, false);
  baseline += l.line_size * 1.35 * u;
  centred_text(cr, "valid until " + label.valid_until, centre, baseline, l.line_size * u, room,
               false);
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

struct Grid {
  int columns = 0, rows = 0;
  double left_mm = 0, top_mm = 0;
};

Grid grid_of(const Paper& paper) {
  Grid g;
  g.columns = static_cast<int>((paper.width_mm - 2 * kPageMarginMm) / kCellWidthMm);
  g.rows = static_cast<int>((paper.height_mm - 2 * kPageMarginMm) / kCellHeightMm);
  g.left_mm = (paper.width_mm - g.columns * kCellWidthMm) / 2;
  g.top_mm = (paper.height_mm - g.rows * kCellHeightMm) / 2;
  return g;
}

}  // namespace

int labels_per_page(const Paper& paper) {
  Grid g = grid_of(paper);
  return g.columns * g.rows;
}

Status label_png(const Label& label, double width_mm, int dpi, std::string* png) {
  Barcode code;
  Status st = encode(label.ticket, &code);
  if (!st.ok()) return st;
  const Layout layout;
  const double u = dpi / 25.4;
  const int width = static_cast<int>(std::lround(width_mm * u));
  const int height = static_cast<int>(std::ceil(label_height(layout) * u));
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
  st = draw_label(cr, code, label, layout, 0, 0, width, u, true);
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (st.ok() && drawn != CAIRO_STATUS_SUCCESS) st = cairo_failed("label", drawn);
  if (st.ok()) st = encode_png(surface, dpi, png);
  cairo_surface_destroy(surface);
  return st;
}

Status sheet_svg(const std::vector<Label>& labels, const Paper& paper, std::string* svg) {
  const double u = 72 / 25.4;  // cairo's SVG pages are in points
  const Grid g = grid_of(paper);
  if (static_cast<int>(labels.size()) > g.columns * g.rows) {
    return Status{EINVAL, "sheet: more labels than a page holds"};
  }
  std::vector<Barcode> codes(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    Status st = encode(labels[i].ticket, &codes[i]);
    if (!st.ok()) return st;
  }
  Layout layout;
  layout.margin = 2.5;
  layout.bar_height = 15;
  std::string bytes;
  cairo_surface_t* surface =
      cairo_svg_surface_create_for_stream(append, &bytes, paper.width_mm * u, paper.height_mm * u);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  Status st;
  for (std::size_t i = 0; i < labels.size() && st.ok(); ++i) {
    const double x = (g.left_mm + static_cast<double>(i % g.columns) * kCellWidthMm) * u;
    const double y = (g.top_mm + static_cast<double>(i / g.columns) * kCellHeightMm) * u;
    // A faint line to cut along, for plain paper.
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    cairo_set_line_width(cr, 0.2 * u);
    cairo_rectangle(cr, x, y, kCellWidthMm * u, kCellHeightMm * u);
    cairo_stroke(cr);
    const double top = y + (kCellHeightMm - label_height(layout)) / 2 * u;
    st = draw_label(cr, codes[i], labels[i], layout, x, top, kCellWidthMm * u, u, false);
  }
  cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (!st.ok()) return st;
  if (drawn != CAIRO_STATUS_SUCCESS) return cairo_failed("sheet", drawn);
  if (finished != CAIRO_STATUS_SUCCESS) return cairo_failed("sheet", finished);
  *svg = std::move(bytes);
  return Status::Ok();
}

}  // namespace teevend
