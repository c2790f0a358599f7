// Printed tickets read back by a real barcode reader (libzbar): every
// character of the alphabets issued now and before through a label for
// several printers; the labels and the sheets that teevend-registry prints
// for the tickets it issues on a private PostgreSQL server, each page of a
// sheet's PDF as poppler renders it, and where its labels land on each
// stock; the end of validity on both sides of a change of summer time;
// reprints; printing that fails half-way; and a ticket the way a customer
// uses it: printed, read off its label, typed into a station as its
// scanner types it, counted by the range report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "labels/labels.h"
#include "platform/clock.h"
#include "registry/cards.h"
#include "registry/issue.h"
#include "tests/sql_text.h"
#include "tests/support/barcodes.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

using testing::count;
using testing::eventually;

namespace fs = std::filesystem;
using testing::Child;
using testing::PostgresServer;
using testing::read_barcodes;
using testing::RunResult;
using testing::TempDir;

const char kPromptEnd[] = "e.g. 1 or 10 digits ==>";

PostgresServer& server() {
  return PostgresServer::shared();
}

std::string fresh_registry() {
  static int n = 0;
  std::string db = "print" + std::to_string(++n) + "_" + std::to_string(getpid());
  server().make_registry(db, TEEVEND_REGISTRY_BIN);
  return db;
}

RunResult registry(const std::string& db, const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--registry", server().conninfo(db, PostgresServer::kOwner)});
  return testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = args});
}

// The files of the folder `dir`, by name.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string sorted_chars(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

// What the reader reads on the label of `ticket` in the folder `dir`.
std::vector<std::string> label_reads(const std::string& dir, const std::string& ticket) {
  return read_barcodes(testing::read_file(dir + "/" + ticket + ".png"));
}

// Every character of the alphabet at every place of a ticket, each ball
// count last: the alphabet turned one place a ticket. The earlier one holds
// every character issued now and before.
std::vector<std::string> alphabet_tickets() {
  const std::string_view abc = kEarlierTicketAlphabet;
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < abc.size(); ++i) {
    std::string t;
    for (std::size_t at = 0; at < 9; ++at) t += abc[(i + at) % abc.size()];
    tickets.push_back(t + static_cast<char>('1' + i % 4));
  }
  return tickets;
}

// The resolution a PNG gives in its pHYs chunk, in dots a metre across
// (the same down); 0 without one.
long dots_a_metre(const std::string& png) {
  std::size_t at = png.find("pHYs");
  if (at == std::string::npos || at + 13 > png.size()) return 0;
  auto word = [&](std::size_t i) {
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v * 256 + static_cast<unsigned char>(png[i + k]);
    return v;
  };
  if (word(at + 4) != word(at + 8) || png[at + 12] != 1) return 0;
  return word(at + 4);
}

// The rows of `image` from the first to the last that hold a dark dot;
// false when none does.
bool inked_rows(const testing::GreyImage& image, unsigned* first, unsigned* last) {
  bool any = false;
  for (unsigned y = 0; y < image.height; ++y) {
    for (unsigned x = 0; x < image.width; ++x) {
      if (image.at(x, y) >= 128) continue;
      if (!any) *first = y;
      *last = y;
      any = true;
      break;
    }
  }
  return any;
}

TEST(Labels, EveryCharacterReadsBackOnEachPrinterAndTheLabelIsAsHighAsItsContent) {
  struct Case {
    Printer printer;
    const char* what;
  };
  const Case cases[] = {{kRoll58, "58 mm roll"},
                        {kRoll80, "80 mm roll"},
                        {{472, 300}, "40 mm, 300 dpi"},
                        {{472, 600}, "20 mm, 600 dpi"},
                        {{378, 96}, "100 mm, 96 dpi"}};
  // What a 58 mm and an 80 mm roll's printer print: 48 and 72 mm, 8 dots a
  // millimetre.
  EXPECT_EQ(kRoll58.dots, 384);
  EXPECT_EQ(kRoll80.dots, 576);
  EXPECT_EQ(kRoll58.dpi, 203);
  EXPECT_EQ(kRoll80.dpi, 203);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double dot_mm = 25.4 / c.printer.dpi;
    for (const std::string& t : alphabet_tickets()) {
      std::string png;
      Status st = label_png({t, t.back() - '0', "2027-01-23 23:59"}, c.printer, &png);
      ASSERT_TRUE(st.ok()) << st.what;
      testing::GreyImage image;
      ASSERT_TRUE(testing::grey_image(png, &image));
      EXPECT_EQ(image.width, static_cast<unsigned>(c.printer.dots));
      EXPECT_GT(image.height, image.width / 4);
      EXPECT_EQ(dots_a_metre(png), std::lround(c.printer.dpi / 0.0254));
      EXPECT_EQ(read_barcodes(png), std::vector<std::string>{"CODE-128:" + t});
      // As high as what it carries: 2 mm of white above it and below it,
      // and no more.
      unsigned first = 0, last = 0;
      ASSERT_TRUE(inked_rows(image, &first, &last));
      EXPECT_NEAR(first * dot_mm, 2, 0.3) << t;
      EXPECT_NEAR((image.height - 1 - last) * dot_mm, 2, 0.8) << t;
    }
  }
  // The wider roll's label is higher: bars and text grow with the width.
  unsigned heights[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    std::string png;
    ASSERT_TRUE(
        label_png({"ABCDEFGHJ1", 1, "2027-01-23 23:59"}, i == 0 ? kRoll58 : kRoll80, &png).ok());
    unsigned width = 0;
    ASSERT_TRUE(testing::png_size(png, &width, &heights[i]));
  }
  EXPECT_GT(heights[1], heights[0] * 5 / 4);
  // Too narrow for its bars: refused, with what it needs.
  std::string png;
  Status st = label_png({"ABCDEFGHI1", 1, "2027-01-23 15:04"}, {57, 72}, &png);
  EXPECT_EQ(st.code, EINVAL);
  EXPECT_NE(st.what.find("needs 165 dots across"), std::string::npos) << st.what;
  EXPECT_EQ(png, "");
}

// New tickets hold no character that a person typing one off its label
// takes for another; every character is one a scanner's keyboard types
// unchanged.
TEST(Tickets, FreshTicketsHoldNoLookAlikes) {
  EXPECT_EQ(std::string(kTicketAlphabet).find_first_of("01IO"), std::string::npos);
  for (char c : kEarlierTicketAlphabet) EXPECT_TRUE(std::isdigit(c) || std::isupper(c)) << c;
  for (char c : kTicketAlphabet) EXPECT_NE(kEarlierTicketAlphabet.find(c), std::string::npos) << c;
  EXPECT_EQ(kTicketAlphabet.size(), 32u);
  std::string seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string t = fresh_ticket(3);
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t.substr(0, 9).find_first_not_of(kTicketAlphabet), std::string::npos) << t;
    EXPECT_EQ(t.back(), '3');
    for (char c : t.substr(0, 9)) {
      if (seen.find(c) == std::string::npos) seen += c;
    }
  }
  EXPECT_EQ(sorted_chars(seen), std::string(kTicketAlphabet));
}

// What each page of the PDF file at `path` reads back, sorted.
std::vector<std::vector<std::string>> page_reads(const std::string& path) {
  std::vector<std::vector<std::string>> pages;
  for (const std::string& png : testing::render_pdf(path, 300)) {
    pages.push_back(sorted(read_barcodes(png)));
  }
  return pages;
}

std::vector<std::string> code128(const std::vector<std::string>& tickets, std::size_t from,
                                 std::size_t to) {
  std::vector<std::string> v;
  for (std::size_t i = from; i < to && i < tickets.size(); ++i)
    v.push_back("CODE-128:" + tickets[i]);
  return sorted(v);
}

// Issued with labels and a sheet: each label reads back its ticket; the
// sheet is one PDF file of a page a sheet, each page read back rendered.
// A second run into the same file leaves nothing of the first run's pages
// and nothing else of the folder changed.
TEST(Printing, IssuedTicketsGetALabelEachAndARunOnePdfOfAPageASheet) {
  const std::string db = fresh_registry();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("labels").c_str(), 0755), 0);
  const int per_page = labels_per_page(*find_stock("a4-plain"));
  EXPECT_EQ(per_page, 21);
  // The user's own files beside it.
  dir.write("till-1.pdf", "mine");
  dir.write("till-1.svg", "mine too");
  RunResult r = registry(db, dir,
                         {"issue", "--balls", "3", "--count", std::to_string(per_page + 1),
                          "--valid-days", "7", "--labels", "labels", "--sheet", "till.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), static_cast<std::size_t>(per_page + 1));
  EXPECT_EQ(server().value(db, test_sql::count_issued_for_six_days), std::to_string(per_page + 1));
  std::vector<std::string> pngs;
  for (const std::string& t : tickets) {
    pngs.push_back(t + ".png");
    EXPECT_EQ(label_reads(dir.file("labels"), t), std::vector<std::string>{"CODE-128:" + t});
  }
  EXPECT_EQ(files_in(dir.file("labels")), sorted(pngs));
  EXPECT_TRUE(dir.read("till.pdf").starts_with("%PDF-"));
  EXPECT_EQ(page_reads(dir.file("till.pdf")),
            (std::vector<std::vector<std::string>>{code128(tickets, 0, per_page),
                                                   code128(tickets, per_page, per_page + 1)}));
  EXPECT_EQ(files_in(dir.path()), sorted({"labels", "till-1.pdf", "till-1.svg", "till.pdf"}));

  r = registry(db, dir, {"issue", "--balls", "1", "--count", "5", "--sheet", "till.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), 5u);
  EXPECT_EQ(page_reads(dir.file("till.pdf")),
            (std::vector<std::vector<std::string>>{code128(tickets, 0, 5)}));
  EXPECT_EQ(files_in(dir.path()), sorted({"labels", "till-1.pdf", "till-1.svg", "till.pdf"}));
  EXPECT_EQ(dir.read("till-1.pdf"), "mine");
  EXPECT_EQ(dir.read("till-1.svg"), "mine too");
}

// Ball cards issued with labels for each receipt printer and a card-sized
// page each: every label and every page reads back its card, and says its
// balance and draw.
TEST(Printing, BallCardsGetALabelOnTheRollAndAPageTheSizeOfACard) {
  // Every letter of a card at every place, on either roll: on the 58 mm one
  // the label is turned, its bars along the roll at two dots each.
  const std::string_view abc = kBallCardLetters;
  for (const Printer& printer : {kRoll58, kRoll80}) {
    SCOPED_TRACE(printer.dots);
    for (std::size_t i = 0; i < abc.size(); ++i) {
      std::string card;
      for (std::size_t at = 0; at < kBallCardLength; ++at) card += abc[(i + at) % abc.size()];
      std::string png;
      ASSERT_TRUE(label_png({card, 2, "", "9 balls, 2 a draw"}, printer, &png).ok());
      EXPECT_EQ(read_barcodes(png), std::vector<std::string>{"CODE-128:" + card});
      unsigned width = 0, height = 0;
      ASSERT_TRUE(testing::png_size(png, &width, &height));
      EXPECT_EQ(width, static_cast<unsigned>(printer.dots));
      // Turned, it is as long as its bars at two dots each need.
      if (printer.dots == kRoll58.dots) {
        EXPECT_GT(height, 2u * 231);
      } else {
        EXPECT_LT(height, width);
      }
    }
  }
  const std::string db = fresh_registry();
  for (const char* roll : {"58", "80"}) {
    SCOPED_TRACE(roll);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("labels").c_str(), 0755), 0);
    RunResult r =
        registry(db, dir,
                 {"card", "issue", "--balance", "30", "--draw", "2", "--count", "3", "--labels",
                  "labels", "--roll", roll, "--sheet", "cards.pdf", "--stock", "card"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> cards = testing::split_lines(r.out);
    ASSERT_EQ(cards.size(), 3u);
    std::vector<std::string> pngs;
    std::vector<std::vector<std::string>> pages;
    for (const std::string& c : cards) {
      EXPECT_EQ(c.size(), 16u);
      pngs.push_back(c + ".png");
      EXPECT_EQ(label_reads(dir.file("labels"), c), std::vector<std::string>{"CODE-128:" + c});
      pages.push_back({"CODE-128:" + c});
    }
    EXPECT_EQ(files_in(dir.file("labels")), sorted(pngs));
    EXPECT_EQ(page_reads(dir.file("cards.pdf")), pages);
    // Each page the size of a card, 85.6 x 54 mm.
    const std::vector<std::string> rendered = testing::render_pdf(dir.file("cards.pdf"), 300);
    ASSERT_EQ(rendered.size(), 3u);
    testing::GreyImage page;
    ASSERT_TRUE(testing::grey_image(rendered[0], &page));
    EXPECT_NEAR(page.width, 85.6 * 300 / 25.4, 1);
    EXPECT_NEAR(page.height, 54 * 300 / 25.4, 1);
    const std::vector<std::string> text = testing::pdf_text(dir.file("cards.pdf"));
    ASSERT_EQ(text.size(), 3u);
    for (std::size_t i = 0; i < text.size(); ++i) {
      EXPECT_NE(text[i].find(cards[i]), std::string::npos) << text[i];
      EXPECT_NE(text[i].find("30 balls, 2 a draw"), std::string::npos) << text[i];
      EXPECT_EQ(text[i].find("valid until"), std::string::npos) << text[i];
    }
  }
}

// A stock as its maker gives it, in millimetres: the page, the labels
// across and down, their size, the first one's corner and the gap between
// the columns; the rows have none.
struct StockSheet {
  const char* name;
  double page_width, page_height;
  int columns, rows;
  double width, height, left, top, column_gap;
  bool plain;
};

constexpr double kInch = 25.4;
const StockSheet kStockSheets[] = {
    {"a4-plain", 210, 297, 3, 7, 63.5, 38.1, 9.75, 15.15, 0, true},
    {"letter-plain", 8.5 * kInch, 11 * kInch, 3, 7, 63.5, 38.1, 12.7, 6.35, 0, true},
    {"a4-21", 210, 297, 3, 7, 63.5, 38.1, 7.25, 15.15, 2.54, false},
    {"a4-24", 210, 297, 3, 8, 63.5, 33.9, 7.25, 12.9, 2.54, false},
    {"letter-30", 8.5 * kInch, 11 * kInch, 3, 10, 2.625 * kInch, 1 * kInch, 0.1875 * kInch,
     0.5 * kInch, 0.125 * kInch, false},
};

// The label `i` of a page of `s`: its left, top, right and bottom edges.
struct Box {
  double left, top, right, bottom;
};
Box label_box(const StockSheet& s, int i) {
  const double x = s.left + (i % s.columns) * (s.width + s.column_gap);
  const double y = s.top + (i / s.columns) * s.height;
  return {x, y, x + s.width, y + s.height};
}

// Each stock's page, rendered: every label's ink is centred on its label
// to within 0.2 mm and keeps 1.5 mm from its edges (the die-cut edge, or
// the line to cut along), no ink is anywhere else, every label reads back;
// the calibration page draws each label's edges to within 0.2 mm.
TEST(Printing, EachStocksLabelsLandOnItsLabels) {
  const std::string db = fresh_registry();
  constexpr int kDpi = 300;
  const double mm = kDpi / kInch;  // dots a millimetre
  for (const StockSheet& s : kStockSheets) {
    SCOPED_TRACE(s.name);
    const Stock* stock = find_stock(s.name);
    ASSERT_NE(stock, nullptr);
    const int n = s.columns * s.rows;
    EXPECT_EQ(labels_per_page(*stock), n);
    TempDir dir;
    RunResult r = registry(db, dir,
                           {"issue", "--balls", "2", "--count", std::to_string(n), "--sheet",
                            "s.pdf", "--stock", s.name});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> tickets = testing::split_lines(r.out);
    const std::vector<std::string> pages = testing::render_pdf(dir.file("s.pdf"), kDpi);
    ASSERT_EQ(pages.size(), 1u);
    testing::GreyImage page;
    ASSERT_TRUE(testing::grey_image(pages[0], &page));
    EXPECT_NEAR(page.width, s.page_width * mm, 1);
    EXPECT_NEAR(page.height, s.page_height * mm, 1);
    EXPECT_EQ(sorted(read_barcodes(pages[0])), code128(tickets, 0, tickets.size()));
    // Each label's ink: its bounds, in dots.
    std::vector<Box> ink(n, {1e9, 1e9, -1, -1});
    long astray = 0;
    for (unsigned y = 0; y < page.height; ++y) {
      for (unsigned x = 0; x < page.width; ++x) {
        if (page.at(x, y) >= 128) continue;
        const double px = (x + 0.5) / mm, py = (y + 0.5) / mm;
        int in = -1;
        for (int i = 0; i < n && in < 0; ++i) {
          const Box b = label_box(s, i);
          if (px > b.left && px < b.right && py > b.top && py < b.bottom) in = i;
        }
        if (in < 0) {
          ++astray;
          continue;
        }
        Box& k = ink[in];
        k = {std::min(k.left, px), std::min(k.top, py), std::max(k.right, px),
             std::max(k.bottom, py)};
      }
    }
    EXPECT_EQ(astray, 0);
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("label " + std::to_string(i + 1));
      const Box b = label_box(s, i), k = ink[i];
      ASSERT_GT(k.right, 0);
      EXPECT_NEAR((k.left + k.right) / 2, (b.left + b.right) / 2, 0.2);
      EXPECT_NEAR((k.top + k.bottom) / 2, (b.top + b.bottom) / 2, 0.2);
      EXPECT_GE(k.left - b.left, 1.5);
      EXPECT_GE(b.right - k.right, 1.5);
      EXPECT_GE(k.top - b.top, 1.5);
      EXPECT_GE(b.bottom - k.bottom, 1.5);
      if (s.plain) {
        // The faint line to cut along, on the label's edge.
        const unsigned y = static_cast<unsigned>((b.top + b.bottom) / 2 * mm);
        unsigned char lightest = 255;
        for (double x = b.left - 0.2; x <= b.left + 0.2; x += 0.05) {
          lightest = std::min(lightest, page.at(static_cast<unsigned>(x * mm), y));
        }
        EXPECT_LT(lightest, 240);
        EXPECT_GE(lightest, 128);
      }
    }

    // The calibration page: the grid alone, the registry not used.
    r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "",
                             {.args = {"--registry", "host=/nowhere", "calibrate", "--sheet",
                                       "grid.pdf", "--stock", s.name}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> grid = testing::render_pdf(dir.file("grid.pdf"), kDpi);
    ASSERT_EQ(grid.size(), 1u);
    ASSERT_TRUE(testing::grey_image(grid[0], &page));
    // Where the first line met going from `from` by `step` mm, across
    // (`across`) or down, is centred: in mm.
    auto line_at = [&](double from, double fixed, double step, bool across) {
      std::vector<double> dark;
      for (double at = from; dark.empty() || std::abs(at - from) < 3; at += step / mm) {
        const double x = across ? at : fixed, y = across ? fixed : at;
        if (page.at(static_cast<unsigned>(x * mm), static_cast<unsigned>(y * mm)) < 128) {
          dark.push_back(at);
        } else if (!dark.empty()) {
          break;
        }
      }
      return dark.empty() ? -100.0 : (dark.front() + dark.back()) / 2;
    };
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("calibration label " + std::to_string(i + 1));
      const Box b = label_box(s, i);
      const double my = (b.top + b.bottom) / 2, mx = b.left + s.width * 3 / 4;
      EXPECT_NEAR(line_at(b.left - 1, my, 1, true), b.left, 0.2);
      EXPECT_NEAR(line_at(b.right + 1, my, -1, true), b.right, 0.2);
      EXPECT_NEAR(line_at(b.top - 1, mx, 1, false), b.top, 0.2);
      EXPECT_NEAR(line_at(b.bottom + 1, mx, -1, false), b.bottom, 0.2);
    }
  }
}

// A ticket is valid to the end of its last day in the till's time zone,
// the range's, on either side of a change of summer time: the registry's
// end is that day's midnight, and its label says that day, 23:59.
TEST(Printing, TheLabelSaysTheEndTheRegistryKeepsAcrossSummerTime) {
  const std::string db = fresh_registry();
  const char* zone = "Europe/Berlin";
  std::vector<std::string> offsets;
  for (int days : {30, 100, 200, 300}) {
    SCOPED_TRACE(std::to_string(days) + " days");
    TempDir dir;
    RunResult r = testing::run_program(
        "/usr/bin/env", dir.path(), "",
        {.args = {std::string("TZ=") + zone, TEEVEND_REGISTRY_BIN, "--registry",
                  server().conninfo(db, PostgresServer::kOwner), "issue", "--balls", "1",
                  "--valid-days", std::to_string(days), "--sheet", "t.pdf"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> t = testing::split_lines(r.out);
    ASSERT_EQ(t.size(), 1u);
    const std::string last_day =
        server().value_of(db, test_sql::day_in_zone_after, {zone, std::to_string(days)});
    EXPECT_EQ(server().query(db, test_sql::last_day_valid_in_zone, {t[0], zone})[0][0],
              last_day + " 00:00:00.000");
    offsets.push_back(server().query(db, test_sql::zone_offset_of_end, {t[0], zone})[0][0]);
    const std::vector<std::string> text = testing::pdf_text(dir.file("t.pdf"));
    ASSERT_EQ(text.size(), 1u);
    EXPECT_NE(text[0].find("valid until " + last_day + " 23:59"), std::string::npos) << text[0];
  }
  // Both sides of a change.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::string>{"01:00:00", "02:00:00"}));
}

TEST(Printing, AReprintPrintsIssuedTicketsAgainAndRefusesOnesNeverIssued) {
  const std::string db = fresh_registry();
  TempDir dir;
  RunResult r = registry(db, dir, {"issue", "--balls", "2", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), 2u);
  // One issued before, of the earlier alphabet.
  const std::string earlier = "O0I1OI0IL2";
  server().query(db, test_sql::issue_ticket_for_a_day, {earlier});
  ASSERT_EQ(mkdir(dir.file("again").c_str(), 0755), 0);
  r = registry(db, dir,
               {"reprint", tickets[1], tickets[0], tickets[1], earlier, "--labels", "again/",
                "--width-mm", "80", "--dpi", "300", "--sheet", "again.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files_in(dir.file("again")),
            sorted({tickets[0] + ".png", tickets[1] + ".png", earlier + ".png"}));
  EXPECT_EQ(page_reads(dir.file("again.pdf")),
            (std::vector<std::vector<std::string>>{sorted(
                {"CODE-128:" + tickets[0], "CODE-128:" + tickets[1], "CODE-128:" + earlier})}));
  for (const std::string& t : {tickets[0], tickets[1], earlier}) {
    std::string png = testing::read_file(dir.file("again/" + t + ".png"));
    EXPECT_EQ(read_barcodes(png), std::vector<std::string>{"CODE-128:" + t});
    unsigned width = 0, height = 0;
    ASSERT_TRUE(testing::png_size(png, &width, &height));
    EXPECT_EQ(width, 945u);  // 80 mm at 300 dpi
  }

  ASSERT_EQ(mkdir(dir.file("none").c_str(), 0755), 0);
  server().query(db, test_sql::archive_old_ticket);
  r = registry(db, dir,
               {"reprint", tickets[0], "NEVERMADE1", "ARCHIVED01", "x'y", "--labels", "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "teevend-registry: never issued (2): NEVERMADE1, x'y; expired long ago and archived: "
            "ARCHIVED01; nothing printed\n");
  EXPECT_TRUE(files_in(dir.file("none")).empty());
  // One issued some other way, whose name would lead out of the folder.
  server().query(db, test_sql::issue_ticket_of_a_path);
  r = registry(db, dir, {"reprint", tickets[0], "../../x/y1", "--labels", "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "teevend-registry: ticket ../../x/y1 is not of the digits and capitals a label "
            "carries; nothing printed\n");
  EXPECT_TRUE(files_in(dir.file("none")).empty());
}

// The tickets are committed before a file is written; a failure half-way
// says which files are whole and that the tickets are issued.
TEST(Printing, NothingIsWrittenBeforeTheTicketsAreIssuedAndAFailureSaysWhatIsWhole) {
  const std::string db = fresh_registry();
  auto issued = [&] { return server().value(db, test_sql::count_issued); };
  {
    TempDir dir;
    // No folder for the labels: nothing issued.
    RunResult r = registry(db, dir, {"issue", "--balls", "1", "--labels", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "teevend-registry: stat missing: No such file or directory; nothing issued or "
              "printed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(issued(), "0");
    // The registry away: nothing printed.
    ASSERT_EQ(mkdir(dir.file("labels").c_str(), 0755), 0);
    r = testing::run_program(
        TEEVEND_REGISTRY_BIN, dir.path(), "",
        {.args = {"--registry", "host=" + dir.path() + " dbname=none connect_timeout=2", "issue",
                  "--balls", "1", "--labels", "labels", "--sheet", "s.pdf"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files_in(dir.file("labels")).empty());
    EXPECT_FALSE(dir.exists("s.pdf"));
  }
  {
    // The sheet could not be written: known before, nothing issued.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("s.pdf").c_str(), 0755), 0);
    RunResult r = registry(db, dir, {"issue", "--balls", "4", "--count", "22", "--sheet", "s.pdf"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "teevend-registry: write s.pdf: not a regular file; nothing issued or printed\n");
    EXPECT_EQ(issued(), "0");
    EXPECT_FALSE(dir.exists("s.pdf.tmp"));
  }
  {
    // A FIFO where the second label goes is never written to, nor any
    // label before it.
    TempDir dir;
    RunResult r = registry(db, dir, {"issue", "--balls", "2", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(issued(), "3");
    const std::vector<std::string> t = testing::split_lines(r.out);
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(mkdir(dir.file("l").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("l/" + t[1] + ".png").c_str(), 0644), 0);
    r = registry(db, dir, {"reprint", t[0], t[1], t[2], "--labels", "l"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "teevend-registry: write l/" + t[1] + ".png: not a regular file; nothing printed\n");
    EXPECT_FALSE(dir.exists("l/" + t[0] + ".png"));
    EXPECT_FALSE(dir.exists("l/" + t[2] + ".png"));
  }
}

TEST(Printing, TheCommandLineTakesPrintingWithIssueAndReprintOnly) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"reprint", "--labels", "d"}, "reprint needs the tickets to print again"},
      {{"reprint", "ABCDEFGHI1"}, "reprint needs --sheet FILE.pdf or --labels DIR"},
      {{"status", "--labels", "d"}, "--sheet and --labels are for issue and reprint only"},
      {{"issue", "--balls", "1", "--stock", "a4-21"}, "--stock is for --sheet only"},
      {{"issue", "--balls", "1", "--sheet", "s.pdf", "--dpi", "300"},
       "--roll, --width-mm and --dpi are for --labels only"},
      {{"issue", "--balls", "1", "--labels", "d", "--roll", "80", "--dpi", "300"},
       "--roll is instead of --width-mm and --dpi"},
      {{"issue", "--balls", "1", "--labels", "d", "--roll", "57"},
       "bad value for --roll: '57' (58 or 80)"},
      {{"issue", "--balls", "1", "--sheet", "s.svg"},
       "bad value for --sheet: 's.svg' (a file name ending in .pdf)"},
      {{"calibrate", "--stock", "a4-21"}, "calibrate needs --sheet FILE.pdf"},
      {{"calibrate", "--sheet", "g.pdf", "--labels", "d"},
       "--labels is for issue and reprint only"},
      {{"issue", "--balls", "1", "--labels", "d", "--width-mm", "19"},
       "bad value for --width-mm: '19' (20 to 300)"},
      {{"issue", "--balls", "1", "--labels", "d", "--dpi", "1201"},
       "bad value for --dpi: '1201' (72 to 1200)"},
      {{"issue", "--balls", "1", "--sheet", "s.pdf", "--stock", "a3"},
       "bad value for --stock: 'a3' (a4-plain, letter-plain, a4-21, a4-24, letter-30, card)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--registry", "host=/nowhere"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::run_program(TEEVEND_REGISTRY_BIN, dir.path(), "", {.args = args});
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_TRUE(r.err.starts_with("teevend-registry: " + std::string(c.says) + "\n")) << r.err;
  }
}

// A range that takes only issued tickets: each printed, read off its label
// by the reader, typed into a station as its scanner types it (the ticket
// and Enter). Each is honoured once; a second scan and an expired ticket
// are refused; the range report counts them.
TEST(Printing, APrintedTicketIsHonouredOnceAsTheScannerReadsIt) {
  const std::string db = fresh_registry();
  TempDir till;
  ASSERT_EQ(mkdir(till.file("labels").c_str(), 0755), 0);
  RunResult init = registry(db, till, {"init", "--issued", "required"});
  ASSERT_EQ(init.status, 0) << init.err;
  RunResult r = registry(db, till, {"issue", "--balls", "2", "--count", "4", "--labels", "labels"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), 4u);
  tickets.pop_back();  // left unused
  // The second as one issued before would be, of the earlier alphabet with
  // its look-alikes: honoured the same.
  const std::string earlier = "O0I1OI0IL2";
  server().query(db, test_sql::rename_ticket, {earlier, tickets[1]});
  tickets[1] = earlier;
  r = registry(db, till, {"reprint", earlier, "--labels", "labels"});
  ASSERT_EQ(r.status, 0) << r.err;
  // What the reader read, as the scanner would type it.
  std::vector<std::string> scanned;
  for (const std::string& t : tickets) {
    std::vector<std::string> read = label_reads(till.file("labels"), t);
    ASSERT_EQ(read.size(), 1u) << t;
    ASSERT_TRUE(read[0].starts_with("CODE-128:")) << read[0];
    scanned.push_back(read[0].substr(9));
  }
  EXPECT_EQ(scanned, tickets);
  server().query(db, test_sql::expire_ticket_2_days_ago, {scanned[2]});
  // Expired long ago: moved to the archive, refused all the same, counted.
  RunResult pruned = registry(db, till, {"prune", "--issued-expired-days", "1"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  ASSERT_EQ(server().value(db, test_sql::count_archive), "1");

  TempDir station;
  server().query(db, test_sql::add_tee_1, {}, PostgresServer::kOwner);
  station.write("TEEVEND.CFG",
                "port = sim\nclock = virtual\nsim.reload = 0\n"
                "sim.balls = 100 100 100 100\nregistry = " +
                    server().conninfo(db, "station") + "\nstation = tee-1\nregistry.timeout = 1\n");
  Child s(TEEVEND_BIN, station.path());
  ASSERT_TRUE(s.wait_for_next(kPromptEnd)) << s.output();
  for (const std::string& t : {scanned[0], scanned[1], scanned[0], scanned[2]}) {
    s.send(t + "\n");
    ASSERT_TRUE(s.wait_for_next(kPromptEnd)) << s.output();
  }
  EXPECT_EQ(count(s.output(), "Dispensing all 2 ball(s) requested."), 2) << s.output();
  EXPECT_EQ(count(s.output(), "ERROR: TICKET ALREADY SCANNED!\r\n"), 1) << s.output();
  EXPECT_EQ(count(s.output(), "ERROR: TICKET EXPIRED!\r\n"), 1) << s.output();
  // Its events reach the registry.
  bool shipped = false;
  for (int waited = 0; !shipped && waited < 20000; waited += 50) {
    shipped = server().value(db, test_sql::count_ticket_events_of_tee_1) == "4";
    if (!shipped) testing::sleep_ms(50);
  }
  EXPECT_TRUE(shipped) << server().value(db, test_sql::event_kinds);
  s.close_input();
  EXPECT_EQ(testing::exit_code(s.wait()), 0);
  EXPECT_EQ(server().value(db, test_sql::count_claims), "2");

  const std::string today = local_day(calendar_ms());
  RunResult csv = testing::run_program(
      TEEVEND_REPORT_BIN, till.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--csv",
                "--from", today, "--to", today}});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // Two honoured, four balls; refused as used before: one (the expired
  // ticket is the registry's refusal, not a ticket used).
  EXPECT_NE(csv.out.find("\r\ntee-1," + today + ",2,1,0,0,4,4,"), std::string::npos) << csv.out;
  // The attendant's page: the four issued today, two used at tee-1, one
  // not used yet, one expired unused, none voided.
  RunResult html = testing::run_program(
      TEEVEND_REPORT_BIN, till.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--html",
                "range.html", "--from", today, "--to", today}});
  ASSERT_EQ(html.status, 0) << html.err;
  const std::string n = "</td><td class=\"n\">";
  EXPECT_NE(
      till.read("range.html")
          .find("<tr><td>" + today + n + "4" + n + "8" + n + "2</td><td>tee-1 2</td>" +
                "<td class=\"n\">1" + n + "2" + n + "1" + n + "2" + n + "0" + n + "0</td></tr>"),
      std::string::npos)
      << till.read("range.html");
}

}  // namespace
}  // namespace teevend
