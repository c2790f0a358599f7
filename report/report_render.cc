/*
 * Turns figures that have already been read into plain text, CSV, or an HTML page with its style
 * and SVG charts inline. Each form has one function for a single station's report and one for a
 * range, and the range functions pass each station's report through the same helpers. Output is
 * built by appending to strings, and the report itself is only read. The day columns are matched
 * by position alone: kReportColumns, day_cells and kDayHeads have to keep one order, and so do the
 * rows and heads given to number_table. Ball card sections and columns are added to a range where
 * its cards flag is set.
 */
#include "report/report_render.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "audit/event_store.h"
#include "records/text.h"
#include "registry/registry.h"

namespace teevend {

// A column added later goes at the end, so that the columns of a file
// written before keep their places.
const char* const kReportColumns[19] = {
    "date",        "tickets_honoured", "tickets_refused", "test_cards",     "digit_keys",
    "balls_asked", "balls_released",   "hopper1",         "hopper2",        "hopper3",
    "hopper4",     "timeouts1",        "timeouts2",       "timeouts3",      "timeouts4",
    "balls_owed",  "wrong_length",     "control_bytes",   "tickets_voided",
};

// range_csv fills these by position. A station's row has values for the first two and blanks for
// the other four, and a card day's row has all six, so a new or moved column needs both loops
// there changed.
const char* const kCardColumns[6] = {
    "card_balls_drawn",     "card_balls_credited_back", "card_balls_issued",
    "card_balls_topped_up", "card_balls_voided",        "card_liability",
};

namespace {

// What the text and the page call the kinds of what is to be made good.
struct KindWords {
  AuditKind kind;
  const char* words;
};
// The order here does not matter, because kind_words searches by name. A kind without an entry is
// still listed, under its own name.
constexpr KindWords kKindWords[] = {
    {AuditKind::ticket_honoured, "ticket"},
    {AuditKind::test_card, "test card"},
    {AuditKind::digit_key, "digit key"},
    {AuditKind::claim_not_dispensed, "claim, not dispensed"},
    {AuditKind::request_lost, "request lost"},
    {AuditKind::double_use, "double use"},
    {AuditKind::claim_refused, "claim refused by the registry"},
    {AuditKind::event_refused, "event refused by the registry"},
};

// A row carries its kind as a name, not as an AuditKind, so each entry is compared through
// audit_kind_name. An unknown name falls through to shown(kind) instead of being dropped.
std::string kind_words(const std::string& kind) {
  for (const KindWords& k : kKindWords) {
    if (kind == audit_kind_name(k.kind)) return k.words;
  }
  return shown(kind);
}

// And a request's outcome.
std::string outcome_words(const std::string& outcome) {
  // Only this outcome is reworded. "stopped" and an empty outcome pass unchanged, and another
  // value goes through shown, so a new outcome appears without a change here.
  if (outcome == "all_out") return "all out";
  if (outcome == "stopped" || outcome.empty()) return outcome;
  return shown(outcome);
}

// A row's outcome, and for a ball card's draw cut short what the registry
// credited back to the card.
std::string outcome_of(const MakeGood& m) {
  std::string words = outcome_words(m.outcome);
  // The test is whether a credit is present, not how large it is. "stopped" with a credit of 3
  // gives "stopped, credited 3", and an empty outcome gives "credited 3" without the comma.
  if (m.credited) {
    words += (words.empty() ? "" : ", ") + std::string("credited ") + std::to_string(*m.credited);
  }
  return words;
}

// Pads but never cuts: right("7", 3) gives two spaces and the 7, while a longer string comes back
// whole. Callers must therefore measure the widest cell first. The size is compared before
// subtracting because the lengths are unsigned and would wrap.
std::string right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The text's width: every line fits an 80-column terminal.
constexpr std::size_t kColumns = 80;

// `text` as lines after `indent` spaces, each within kColumns, broken at
// spaces; a word longer than a line is broken where the line ends.
std::string wrapped(const std::string& text, std::size_t indent) {
  // The indent must stay below kColumns. At a room of 0 the loop that cuts long words would take
  // nothing off and never end. The callers here pass 2, which leaves 78.
  const std::size_t room = kColumns - indent;
  std::string out, line;
  // Does nothing when the line is empty, so it can be called at any point without producing a
  // blank line, and an empty text gives an empty result.
  auto end_line = [&] {
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    line.clear();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t space = text.find(' ', at);
    std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    // Two spaces in a row give an empty word between them. Skipping it folds a run of spaces into
    // one.
    if (word.empty()) continue;
    // The 1 is the space that would join the word to the line. With a room of 78, a line of 70
    // takes a word of 7 but not one of 8.
    if (!line.empty() && line.size() + 1 + word.size() > room) end_line();
    // A word of 200 bytes at a room of 78 gives two full lines and leaves 44 bytes, which start
    // the next line and may share it with the words that follow.
    while (word.size() > room) {
      end_line();
      out += std::string(indent, ' ') + word.substr(0, room) + "\n";
      word.erase(0, room);
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  end_line();
  return out;
}

// A table of right-aligned numbers after the date column, each column as
// wide as its widest header or figure (at least `min_width`), two spaces
// apart. `heads` has two header lines a column; `groups` names runs of
// columns on a line above them, right-aligned over the run.
struct Group {
  std::string title;
  // Counted from the first figure column, not from the date: first 4 and count 4 cover figures[4]
  // to figures[7].
  std::size_t first, count;
};

// Works in two passes, first the widths and then the lines. Each row needs at least as many
// figures as there are heads, since figures[c] is not checked. Groups must run from column 0 in
// order without gaps, because their titles are simply appended one after another.
std::string number_table(const std::vector<std::pair<std::string, std::string>>& heads,
                         const std::vector<Group>& groups,
                         const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& rows,
                         std::size_t min_width) {
  std::vector<std::size_t> width(heads.size(), min_width);
  for (std::size_t c = 0; c < heads.size(); ++c) {
    width[c] = std::max({width[c], heads[c].first.size(), heads[c].second.size()});
    for (const auto& [day, figures] : rows) {
      width[c] = std::max(width[c], std::to_string(figures[c]).size());
    }
  }
  std::string out;
  if (!groups.empty()) {
    // Ten is the width of the date column, the length of a date such as 2024-01-31. The header
    // lines and the rows below use the same ten.
    std::string line(10, ' ');
    for (const Group& g : groups) {
      std::size_t span = 0;
      // Each column counts with the two spaces before it, so four columns of width 5 span 28 and
      // the title ends flush with the last of them.
      for (std::size_t c = g.first; c < g.first + g.count; ++c) span += 2 + width[c];
      line += right(g.title, span);
    }
    out += line + "\n";
  }
  std::string top = left("", 10), bottom = left("date", 10);
  for (std::size_t c = 0; c < heads.size(); ++c) {
    top += "  " + right(heads[c].first, width[c]);
    bottom += "  " + right(heads[c].second, width[c]);
  }
  while (!top.empty() && top.back() == ' ') top.pop_back();
  // When no column has a first header line, as in the hopper table, stripping the spaces leaves
  // nothing and the line is omitted. The group titles then stand directly above the hopper
  // numbers.
  if (!top.empty()) out += top + "\n";
  out += bottom + "\n";
  for (const auto& [day, figures] : rows) {
    std::string line = left(day, 10);
    for (std::size_t c = 0; c < heads.size(); ++c) {
      line += "  " + right(std::to_string(figures[c]), width[c]);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

namespace {

// Keeps an unknown figure apart from a zero: no value gives a blank cell, while 0 is printed as
// "0". Both the text list and the HTML table rely on it.
std::string figure(const std::optional<std::int64_t>& n) {
  return n ? std::to_string(*n) : "";
}

// The table of scans and balls and that of each hopper, for the days `days`.
std::string day_tables(const std::vector<DayFigures>& days) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> scans, hoppers;
  for (const DayFigures& d : days) {
    scans.push_back({d.day,
                     {d.tickets_honoured, d.tickets_refused, d.test_cards, d.digit_keys,
                      d.balls_asked, d.balls_released, d.balls_owed}});
    // The four releases come first and the four time-outs after them. The groups passed to
    // number_table below name columns 0 to 3 and 4 to 7 by that position.
    hoppers.push_back({d.day,
                       {d.hopper[0], d.hopper[1], d.hopper[2], d.hopper[3], d.timeouts[0],
                        d.timeouts[1], d.timeouts[2], d.timeouts[3]}});
  }
  std::string out = "Scans and balls\n";
  // At the minimum width of 8 this table takes 10 + 7 × (2 + 8) = 80 columns, the whole of
  // kColumns. An eighth column, or a figure of more than eight characters, would make the lines
  // longer than that.
  out += number_table({{"tickets", "honoured"},
                       {"tickets", "refused"},
                       {"test", "cards"},
                       {"digit", "keys"},
                       {"balls", "asked"},
                       {"balls", "released"},
                       {"balls", "owed"}},
                      {}, scans, 8);
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> refused;
  for (const DayFigures& d : days) {
    refused.push_back({d.day, {d.wrong_length, d.control_bytes, d.tickets_voided}});
  }
  out += "\nScans refused for a wrong length, a control byte or a voided ticket\n";
  out += number_table({{"wrong", "length"}, {"control", "bytes"}, {"ticket", "voided"}}, {},
                      refused, 8);
  out += "\nBalls released and time-outs, per hopper\n";
  out += number_table(
      {{"", "1"}, {"", "2"}, {"", "3"}, {"", "4"}, {"", "1"}, {"", "2"}, {"", "3"}, {"", "4"}},
      {{"released from hopper", 0, 4}, {"time-outs of hopper", 4, 4}}, hoppers, 5);
  return out;
}

// "<title>: none", or its count and a line each, with the figures that are
// unknown blank.
std::string make_good_text(const std::string& title, const std::vector<MakeGood>& list) {
  if (list.empty()) return title + ": none\n";
  std::string out = title + ": " + std::to_string(list.size()) + "\n";
  // The starting widths are the lengths of the header words, so a list of short values still lines
  // up under its headers. The time has a fixed 19, and the token comes last and needs no width.
  std::size_t asked = 5, released = 8, kind = 4, outcome = 7;
  for (const MakeGood& m : list) {
    asked = std::max(asked, figure(m.asked).size());
    released = std::max(released, figure(m.released).size());
    kind = std::max(kind, kind_words(m.kind).size());
    outcome = std::max(outcome, outcome_of(m).size());
  }
  out += left("time", 19) + "  " + left("kind", kind) + "  " + right("asked", asked) + "  " +
         right("released", released) + "  " + left("outcome", outcome) + "  token\n";
  for (const MakeGood& m : list) {
    std::string line = left(m.time, 19) + "  " + left(kind_words(m.kind), kind) + "  " +
                       right(figure(m.asked), asked) + "  " + right(figure(m.released), released) +
                       "  " + left(outcome_of(m), outcome) + "  ";
    // A row without a token is treated as one with an empty token. The line then fits if its other
    // columns do, and its trailing spaces are stripped.
    const std::string token = shown(m.token.value_or(""));
    // A token too long for the line goes on lines of its own below it.
    const bool fits = line.size() + token.size() <= kColumns;
    // The padded columns count towards the limit. For a lone "ticket" row with short figures they
    // take 55 of the 80 columns, which leaves 25 for the token. A longer one is left off here and
    // written below, indented by 2.
    if (fits) line += token;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (!fits) out += wrapped(token, 2);
    // A double use: who honoured it first and when, and what the range
    // lost, in the record's words, below it.
    if (!m.both.empty()) out += wrapped(shown(m.both), 2);
  }
  return out;
}

// The stations that drew on cards, or had draws credited back, on any of
// `days`, by name.
std::vector<std::string> card_stations(const std::vector<CardDay>& days) {
  // The set removes duplicates and sorts, so the stations come in the same order each time. A
  // station found in only one of the two maps is listed too, and at_station supplies 0 for the
  // other.
  std::set<std::string> names;
  for (const CardDay& d : days) {
    for (const auto& [station, n] : d.drawn_at) names.insert(station);
    for (const auto& [station, n] : d.credited_at) names.insert(station);
  }
  return {names.begin(), names.end()};
}

// Uses find because the map is const and operator[] would have to insert. A station with no entry
// for the day counts as 0.
std::int64_t at_station(const std::map<std::string, std::int64_t>& by, const std::string& s) {
  auto it = by.find(s);
  return it == by.end() ? 0 : it->second;
}

// The ball cards' days: the balls of each kind of change, and the
// liability at each day's end; then the balls drawn and credited back at
// each station.
std::string card_days_text(const std::vector<CardDay>& days) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> rows;
  for (const CardDay& d : days) {
    // The order has to match the heads given to number_table below, which pairs figures and heads
    // by position.
    rows.push_back(
        {d.day, {d.issued, d.topped_up, d.drawn, d.credited_back, d.voided, d.liability}});
  }
  std::string out =
      "Ball cards: balls issued, topped up, drawn, credited back and voided, and\n"
      "the liability (balls held on cards, not yet given) at each day's end\n";
  out += number_table({{"", "issued"},
                       {"topped", "up"},
                       {"", "drawn"},
                       {"credited", "back"},
                       {"", "voided"},
                       {"", "liability"}},
                      {}, rows, 6);
  for (const std::string& s : card_stations(days)) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> at;
    // Goes through all the days, including those on which this station has no entry, so each
    // station's table has the same dates as the table above.
    for (const CardDay& d : days) {
      at.push_back({d.day, {at_station(d.drawn_at, s), at_station(d.credited_at, s)}});
    }
    out += "\nBall cards at " + shown(s) + "\n" +
           number_table({{"balls", "drawn"}, {"credited", "back"}}, {}, at, 6);
  }
  return out;
}

}  // namespace

std::string report_text(const Report& report) {
  std::string out = "TEEVEND daily report, " + report.from + " to " + report.to + "\n\n" +
                    day_tables(report.days) + "\n" +
                    make_good_text("To be made good", report.make_good);
  // Only where a ball card's draw fell short: every other report as it was.
  if (report.credited.empty()) return out;
  out += "\nBall card draws credited back to the card, nothing to make good: " +
         std::to_string(report.credited.size()) + "\n";
  // The explanation in `both` goes below the time and token. If it is empty, wrapped returns
  // nothing and the entry stays on one line.
  for (const MakeGood& m : report.credited) {
    out += left(m.time, 19) + "  " + shown(m.token.value_or("")) + "\n" + wrapped(shown(m.both), 2);
  }
  return out;
}

// The sections do not depend on one another. With no stations the double uses are still written,
// and so are the ball cards when report.cards is set. That flag decides, not whether card_days has
// rows.
std::string range_text(const RangeReport& report) {
  std::string out = "TEEVEND range report, " + report.from + " to " + report.to + "\n";
  if (report.stations.empty()) out += "\nNo station has used the registry.\n";
  for (const Report& r : report.stations) {
    const std::string name = shown(r.station);
    out += "\nStation " + name + "\n" + day_tables(r.days) + "\n" +
           make_good_text("To be made good at " + name, r.make_good);
  }
  // Each double use on lines of its own, so that long station names fit.
  out += "\nDouble uses the registry recorded: ";
  if (report.double_uses.empty()) {
    out += "none\n";
  } else {
    out += std::to_string(report.double_uses.size()) + "\n";
  }
  for (const DoubleUse& u : report.double_uses) {
    out += "ticket " + shown(u.ticket) + ": " + balls_lost_words(u.balls_lost) + "\n  " +
           u.first_at + "  honoured first at " + shown(u.first) + "\n  " + u.again_at +
           "  honoured again at " + shown(u.again) + "\n";
  }
  if (report.cards) out += "\n" + card_days_text(report.card_days);
  return out;
}

// A plain field comes back as it is. The field a"b becomes "a""b" and the field =A1 becomes
// "'=A1". Only the first character is looked at for a formula, while commas, quotes and line
// breaks are searched for throughout.
std::string csv_field(std::string_view field) {
  // A spreadsheet takes a field that begins with one of these for a
  // formula: it is given a ' in front, which keeps it text, and quoted.
  const bool formula =
      !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
  if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(field);
  }
  std::string out = formula ? "\"'" : "\"";
  for (char c : field) {
    // Inside a quoted field a quote is written twice. Otherwise a reader would take it for the end
    // of the field.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

namespace {

// One row's cells, used by both the CSV and the HTML table: 7 + 4 + 4 + 4 = 19, in the order of
// kReportColumns and kDayHeads. Cell 0 is the date and the others are plain integers, which
// days_table counts on when it writes them without escaping.
std::vector<std::string> day_cells(const DayFigures& d) {
  std::vector<std::string> cells = {d.day,
                                    std::to_string(d.tickets_honoured),
                                    std::to_string(d.tickets_refused),
                                    std::to_string(d.test_cards),
                                    std::to_string(d.digit_keys),
                                    std::to_string(d.balls_asked),
                                    std::to_string(d.balls_released)};
  for (std::int64_t n : d.hopper) cells.push_back(std::to_string(n));
  for (std::int64_t n : d.timeouts) cells.push_back(std::to_string(n));
  cells.push_back(std::to_string(d.balls_owed));
  cells.push_back(std::to_string(d.wrong_length));
  cells.push_back(std::to_string(d.control_bytes));
  cells.push_back(std::to_string(d.tickets_voided));
  return cells;
}

}  // namespace

namespace {

// Callers pass raw values, since the quoting is done here. An empty string still gets its comma,
// which keeps the cells after it in their columns. Lines end in CR LF, the usual line end of CSV.
void csv_line(const std::vector<std::string>& fields, std::string* out) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) *out += ',';
    *out += csv_field(fields[i]);
  }
  *out += "\r\n";
}

}  // namespace

std::string report_csv(const Report& report) {
  std::string out;
  // The header is written even when there are no days, so the result always has at least this
  // line.
  csv_line(std::vector<std::string>(std::begin(kReportColumns), std::end(kReportColumns)), &out);
  for (const DayFigures& d : report.days) csv_line(day_cells(d), &out);
  return out;
}

std::string range_csv(const RangeReport& report) {
  std::string out;
  std::vector<std::string> header = {"station"};
  header.insert(header.end(), std::begin(kReportColumns), std::end(kReportColumns));
  // With ball cards, their columns at the end: a station's row has the
  // balls drawn from cards there and credited back; a row of the station
  // "" a day has the range's own, the day's changes and the liability.
  if (report.cards) header.insert(header.end(), std::begin(kCardColumns), std::end(kCardColumns));
  // With cards the header has 1 + 19 + 6 = 26 fields, and both kinds of row below must be filled
  // up to the same number. Without cards it has 20.
  csv_line(header, &out);
  // Matches card days to a station's days by date and not by position, so the two lists may differ
  // in length. Null means there is no card day for that date, and the caller then writes zeros.
  auto card_day = [&report](const std::string& day) -> const CardDay* {
    for (const CardDay& c : report.card_days) {
      if (c.day == day) return &c;
    }
    return nullptr;
  };
  for (const Report& r : report.stations) {
    for (const DayFigures& d : r.days) {
      std::vector<std::string> cells = day_cells(d);
      cells.insert(cells.begin(), r.station);
      if (report.cards) {
        const CardDay* c = card_day(d.day);
        cells.push_back(std::to_string(c ? at_station(c->drawn_at, r.station) : 0));
        cells.push_back(std::to_string(c ? at_station(c->credited_at, r.station) : 0));
        // The first two card columns were just filled, so 6 - 2 = 4 blanks remain. They are blank
        // rather than 0 because those figures belong to the whole range and not to one station.
        cells.insert(cells.end(), std::size(kCardColumns) - 2, "");
      }
      csv_line(cells, &out);
    }
  }
  if (report.cards) {
    for (const CardDay& c : report.card_days) {
      std::vector<std::string> cells = {"", c.day};
      // The date already fills the first of the 19 report columns, so 18 blanks bring the row to
      // the card columns.
      cells.insert(cells.end(), std::size(kReportColumns) - 1, "");
      // This is the order of kCardColumns, which differs from the order used in the text and HTML
      // tables.
      for (std::int64_t n :
           {c.drawn, c.credited_back, c.issued, c.topped_up, c.voided, c.liability}) {
        cells.push_back(std::to_string(n));
      }
      csv_line(cells, &out);
    }
  }
  return out;
}

// Both kinds of quote are escaped, so the result can stand in an element or in a quoted attribute.
// It must be applied once only: a second pass would turn &lt; into &amp;lt; and the reader would
// see the markup.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Indexed by hopper from 0. The legend and the bars both read this array, so a colour changed here
// stays the same in both.
constexpr const char* kHopperColours[4] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728"};

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The step of the value axis: 1, 2 or 5 times a power of ten, so that the
// axis has at most 5 steps up to `most`.
std::int64_t axis_step(std::int64_t most) {
  // The candidates rise 1, 2, 5, 10, 20, 50 and so on, and the first that covers `most` in five
  // steps is the smallest that does. For 37, five steps of 5 reach only 25, so the step is 10. For
  // 120 it is 50, as 20 reaches only 100.
  std::int64_t step = 1;
  for (;;) {
    for (std::int64_t m : {1, 2, 5}) {
      if (step * m * 5 >= most) return step * m;
    }
    step *= 10;
  }
}

// Where the chart of `report` draws: its size, its plot, the day's pitch
// and the value axis up to `top` in steps of `step`.
struct ChartFrame {
  // The margins hold what is drawn outside the plot: the value labels on the left, the legend at
  // the top, and at the bottom the day labels at 18 and the caption at 44 below the base line.
  static constexpr double left_margin = 60, right_margin = 20, top_margin = 40, bottom_margin = 56,
                          plot_h = 240;
  std::size_t n;
  double plot_w, pitch, bar_w, width, height, base;
  std::int64_t most, step, top;

  explicit ChartFrame(const Report& report) : n(report.days.size()) {
    // Forty units a day, within limits: 7 days would need 280 and get 400, 20 days get 800, and 31
    // days would need 1240 and get 1000, which makes the pitch about 32.
    plot_w = std::clamp(40.0 * static_cast<double>(n), 400.0, 1000.0);
    // Counts no days as one, which avoids a division by zero.
    pitch = plot_w / static_cast<double>(std::max<std::size_t>(n, 1));
    bar_w = pitch * 0.7;
    width = left_margin + plot_w + right_margin;
    height = top_margin + plot_h + bottom_margin;
    base = top_margin + plot_h;
    most = 0;
    for (const DayFigures& d : report.days) {
      // The bars are stacked, so the axis must reach a day's sum over the four hoppers, not the
      // largest single hopper.
      most = std::max(most, d.hopper[0] + d.hopper[1] + d.hopper[2] + d.hopper[3]);
    }
    // Taken as at least 1 so that `top`, which y_of divides by, is never 0. The field `most`
    // itself stays 0, and chart tests it to write that no balls were released.
    step = axis_step(std::max<std::int64_t>(most, 1));
    // Rounds up to a whole number of steps: 37 with a step of 10 gives (37 + 9) / 10 × 10 = 40.
    top = (std::max<std::int64_t>(most, 1) + step - 1) / step * step;
  }
  // SVG's y grows downwards, so values are subtracted from the base line. With a top of 40, the
  // value 10 lies at 280 - 240 × 10 / 40 = 220.
  double y_of(std::int64_t v) const {
    return base - plot_h * static_cast<double>(v) / static_cast<double>(top);
  }
};

std::string chart_legend() {
  std::string s;
  for (int h = 0; h < 4; ++h) {
    double x = ChartFrame::left_margin + 90.0 * h;
    s += "<rect x=\"" + num(x) + "\" y=\"10\" width=\"12\" height=\"12\" fill=\"" +
         kHopperColours[h] + "\"/><text x=\"" + num(x + 18) + "\" y=\"21\">hopper " +
         std::to_string(h + 1) + "</text>\n";
  }
  return s;
}

// The value axis, its grid and its label.
std::string value_axis(const ChartFrame& f) {
  std::string s;
  // Since `top` is a multiple of `step`, the last grid line falls exactly on the top of the plot.
  // There are at most six lines, the one at 0 included.
  for (std::int64_t v = 0; v <= f.top; v += f.step) {
    double y = f.y_of(v);
    s += "<line class=\"grid\" x1=\"" + num(f.left_margin) + "\" y1=\"" + num(y) + "\" x2=\"" +
         num(f.left_margin + f.plot_w) + "\" y2=\"" + num(y) + "\"/><text x=\"" +
         num(f.left_margin - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
         std::to_string(v) + "</text>\n";
  }
  // The rotation is about the text's own anchor point, so the label turns in place beside the
  // middle of the plot. The two coordinates must stay equal to x and y.
  s += "<text x=\"14\" y=\"" + num(f.top_margin + f.plot_h / 2) +
       "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " + num(f.top_margin + f.plot_h / 2) +
       ")\">balls released</text>\n";
  return s;
}

// The bars, hopper 1 at the bottom.
std::string chart_bars(const Report& report, const ChartFrame& f) {
  std::string s;
  for (std::size_t i = 0; i < f.n; ++i) {
    const DayFigures& d = report.days[i];
    // The bar takes 0.7 of the pitch and the rest is split evenly on both sides. At a pitch of 40
    // it is 28 wide with 6 free on either side.
    double x = f.left_margin + f.pitch * static_cast<double>(i) + (f.pitch - f.bar_w) / 2;
    // The sum of the hoppers already drawn that day. With 10 from hopper 1 and 5 from hopper 2,
    // the second bar runs from 10 to 15.
    std::int64_t below = 0;
    for (int h = 0; h < 4; ++h) {
      if (d.hopper[h] <= 0) continue;
      double y1 = f.y_of(below + d.hopper[h]);
      double y0 = f.y_of(below);
      s += "<rect class=\"bar\" x=\"" + num(x) + "\" y=\"" + num(y1) + "\" width=\"" +
           num(f.bar_w) + "\" height=\"" + num(y0 - y1) + "\" fill=\"" + kHopperColours[h] +
           "\"><title>" + d.day + ", hopper " + std::to_string(h + 1) + ": " +
           std::to_string(d.hopper[h]) + "</title></rect>\n";
      below += d.hopper[h];
    }
  }
  return s;
}

// The day axis: a label every few days, so that none overlap.
std::string day_axis(const Report& report, const ChartFrame& f) {
  // Compares the first four characters, the year. Within one year the labels leave it out and the
  // caption gives it; across years each label is the full date and gets more room.
  const bool one_year = report.from.substr(0, 4) == report.to.substr(0, 4);
  const double label_w = one_year ? 44 : 80;
  // Adding 0.999 before the cut to an integer rounds up. With 44 for a label and a pitch of about
  // 32.3, 1.36 + 0.999 gives 2, so every second day is labelled.
  const std::size_t every =
      std::max<std::size_t>(1, static_cast<std::size_t>(label_w / f.pitch + 0.999));
  std::string s = "<line class=\"axis\" x1=\"" + num(f.left_margin) + "\" y1=\"" + num(f.base) +
                  "\" x2=\"" + num(f.left_margin + f.plot_w) + "\" y2=\"" + num(f.base) + "\"/>\n";
  for (std::size_t i = 0; i < f.n; i += every) {
    const std::string& day = report.days[i].day;
    double x = f.left_margin + f.pitch * (static_cast<double>(i) + 0.5);
    s += "<text x=\"" + num(x) + "\" y=\"" + num(f.base + 18) + "\" text-anchor=\"middle\">" +
         (one_year ? day.substr(5) : day) + "</text>\n";
  }
  s += "<text x=\"" + num(f.left_margin + f.plot_w / 2) + "\" y=\"" + num(f.base + 44) +
       "\" text-anchor=\"middle\">day" + (one_year ? " (" + report.from.substr(0, 4) + ")" : "") +
       "</text>\n";
  return s;
}

// The chart of `report`; `label` says what it shows.
std::string chart(const Report& report, const std::string& label) {
  const ChartFrame f(report);
  std::string s = "<svg class=\"chart\" width=\"" + num(f.width) + "\" height=\"" + num(f.height) +
                  "\" viewBox=\"0 0 " + num(f.width) + " " + num(f.height) +
                  "\" role=\"img\" aria-label=\"" + html_escaped(label) + "\">\n";
  // SVG paints in document order: the bars cover the grid lines, and the day axis is drawn over
  // the foot of the bars. The label is escaped in this function, so callers pass it unescaped.
  s += chart_legend() + value_axis(f) + chart_bars(report, f) + day_axis(report, f);
  if (f.most == 0) {
    s += "<text x=\"" + num(f.left_margin + f.plot_w / 2) + "\" y=\"" +
         num(f.top_margin + f.plot_h / 2) + "\" text-anchor=\"middle\">no balls released</text>\n";
  }
  return s + "</svg>\n";
}

// The per-day table's heads, a column each in the order of kReportColumns,
// in the text's words: a column of a group (a hopper's, a refusal's) has
// its group's words above its own.
struct Head {
  const char* group;  // none: ""
  const char* words;
};
// The size follows kReportColumns, so one entry too many does not compile. One too few does, and
// leaves null pointers that day_heads would make strings from. Add a head here together with each
// new column.
constexpr Head kDayHeads[std::size(kReportColumns)] = {
    {"", "date"},
    {"", "tickets honoured"},
    {"", "tickets refused"},
    {"", "test cards"},
    {"", "digit keys"},
    {"", "balls asked"},
    {"", "balls released"},
    {"released from hopper", "1"},
    {"released from hopper", "2"},
    {"released from hopper", "3"},
    {"released from hopper", "4"},
    {"time-outs of hopper", "1"},
    {"time-outs of hopper", "2"},
    {"time-outs of hopper", "3"},
    {"time-outs of hopper", "4"},
    {"", "balls owed"},
    {"scans refused", "wrong length"},
    {"scans refused", "control bytes"},
    {"scans refused", "ticket voided"},
};

// The two header rows of the per-day table; with `station`, a column of it
// first.
std::string day_heads(bool station) {
  std::string top = "<tr>", below = "<tr>";
  if (station) top += "<th rowspan=\"2\">station</th>";
  // The step is taken inside the loop, because a group uses up several columns at once. A column
  // without a group spans both rows; a grouped one puts its own words in the lower row.
  for (std::size_t c = 0; c < std::size(kDayHeads);) {
    const std::string group = kDayHeads[c].group;
    if (group.empty()) {
      top += std::string("<th rowspan=\"2\">") + kDayHeads[c].words + "</th>";
      ++c;
      continue;
    }
    std::size_t n = 0;
    // Takes the run of neighbouring columns with the same group, and its length becomes the
    // colspan: 4 for each hopper group, 3 for the refusals. A group split by another column would
    // get two separate heads.
    for (; c < std::size(kDayHeads) && kDayHeads[c].group == group; ++c, ++n) {
      below += std::string("<th>") + kDayHeads[c].words + "</th>";
    }
    top += "<th colspan=\"" + std::to_string(n) + "\">" + group + "</th>";
  }
  return top + "</tr>\n" + below + "</tr>";
}

// Written into each page by page_head, so a page needs no style file beside it. The class names
// must match those that the tables and charts below write.
constexpr const char* kStyle = R"css(
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.45em; }
td { white-space: nowrap; }
td.words { white-space: normal; min-width: 12em; }
td.token { white-space: normal; overflow-wrap: anywhere; }
th { background: #eee; font-weight: normal; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.chart text { font-size: 12px; fill: #222; }
.chart .grid { stroke: #ddd; }
.chart .axis { stroke: #444; }
)css";

}  // namespace

namespace {

// Leaves the body open. report_html and range_html add the closing tags at their end.
std::string page_head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
         html_escaped(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
}

// The per-day table; with `station`, a column of it first.
std::string days_table(const std::vector<const Report*>& reports, bool station) {
  std::string s = "<table id=\"days\">\n<thead>" + day_heads(station) + "</thead>\n<tbody>\n";
  for (const Report* r : reports) {
    for (const DayFigures& d : r->days) {
      std::vector<std::string> cells = day_cells(d);
      s += "<tr";
      if (station) s += " data-station=\"" + html_escaped(shown(r->station)) + "\"";
      s += " data-day=\"" + html_escaped(d.day) + "\">";
      if (station) s += "<td>" + html_escaped(shown(r->station)) + "</td>";
      s += "<td>" + html_escaped(cells[0]) + "</td>";
      for (std::size_t i = 1; i < cells.size(); ++i) s += "<td class=\"n\">" + cells[i] + "</td>";
      s += "</tr>\n";
    }
  }
  return s + "</tbody>\n</table>\n";
}

// What is to be made good; with `station`, a column of it first.
std::string make_good_table(const std::vector<const Report*>& reports, bool station) {
  // Counted over all the reports first, so that a table appears as soon as one station has a row.
  // The paragraph written otherwise has the same id as the table.
  std::size_t n = 0;
  for (const Report* r : reports) n += r->make_good.size();
  if (n == 0) return "<p id=\"make-good\">None.</p>\n";
  std::string s = "<table id=\"make-good\">\n<thead><tr>";
  if (station) s += "<th>station</th>";
  s += "<th>time</th><th>kind</th><th>asked</th><th>released</th><th>outcome</th>"
       "<th>token</th><th>what happened</th></tr></thead>\n<tbody>\n";
  for (const Report* r : reports) {
    for (const MakeGood& m : r->make_good) {
      s += "<tr>";
      if (station) s += "<td>" + html_escaped(shown(r->station)) + "</td>";
      s += "<td>" + html_escaped(m.time) + "</td><td>" + html_escaped(kind_words(m.kind)) +
           "</td><td class=\"n\">" + figure(m.asked) + "</td><td class=\"n\">" +
           figure(m.released) + "</td><td>" + html_escaped(outcome_of(m)) +
           "</td><td class=\"token\">" + html_escaped(shown(m.token.value_or(""))) +
           "</td><td class=\"words\">" + html_escaped(shown(m.both)) + "</td></tr>\n";
    }
  }
  return s + "</tbody>\n</table>\n";
}

}  // namespace

std::string report_html(const Report& report) {
  const std::string range = report.from + " to " + report.to;
  std::string s = page_head("TEEVEND daily report, " + range) +
                  "<h1>TEEVEND daily report</h1>\n<p>" + range + "</p>\n" +
                  "<h2>Balls released per day, by hopper</h2>\n" +
                  chart(report, "Balls released per day, by hopper");
  // The single report goes in as a list of one, which lets it share the range's table code with
  // the station column switched off.
  s += "<h2>Per day</h2>\n" + days_table({&report}, false);
  s += "<h2>To be made good</h2>\n" + make_good_table({&report}, false);
  return s + "</body>\n</html>\n";
}

// The issued tickets per day of issue: how many, where those used were
// used, those still waiting, those that expired unused and those the owner
// voided, with their balls; and the days' totals.
std::string issued_table(const std::vector<IssuedDay>& days) {
  if (days.empty()) return "<p id=\"issued\">No tickets were issued on these days.</p>\n";
  auto n = [](std::int64_t v) { return "<td class=\"n\">" + std::to_string(v) + "</td>"; };
  // Shared by the day rows and the totals row. `first` is put in as ready markup, so the caller
  // must escape what it contains.
  auto row = [&](const IssuedDay& d, const std::string& first) {
    std::string where;
    for (const auto& [station, count] : d.used_at) {
      if (!where.empty()) where += ", ";
      where += html_escaped(station.empty() ? "?" : shown(station)) + " " + std::to_string(count);
    }
    return "<tr>" + first + n(d.issued) + n(d.balls) + n(d.used) + "<td>" + where + "</td>" +
           n(d.waiting) + n(d.waiting_balls) + n(d.expired) + n(d.expired_balls) + n(d.voided) +
           n(d.voided_balls) + "</tr>\n";
  };
  std::string s =
      "<table id=\"issued\">\n<thead><tr><th>issued on</th><th>tickets</th><th>balls</th>"
      "<th>used</th><th>used at</th><th>not used yet</th><th>their balls</th>"
      "<th>expired unused</th><th>their balls</th><th>voided</th><th>their balls</th></tr>"
      "</thead>\n<tbody>\n";
  // Starts the totals, so a default IssuedDay must have its counts at zero for the sums to be
  // right.
  IssuedDay all;
  for (const IssuedDay& d : days) {
    s += row(d, "<td>" + html_escaped(d.day) + "</td>");
    all.issued += d.issued;
    all.balls += d.balls;
    all.used += d.used;
    // operator[] starts a station at 0 when it is first met, and later days add to it: 2 on one
    // day and 3 on the next give 5 in the last row.
    for (const auto& [station, count] : d.used_at) all.used_at[station] += count;
    all.waiting += d.waiting;
    all.waiting_balls += d.waiting_balls;
    all.expired += d.expired;
    all.expired_balls += d.expired_balls;
    all.voided += d.voided;
    all.voided_balls += d.voided_balls;
  }
  return s + "</tbody>\n<tfoot>\n" + row(all, "<th>all days</th>") + "</tfoot>\n</table>\n";
}

// The ball cards' chart: for each day the liability at its end and the
// balls drawn from cards, side by side, on one axis of balls.
std::string card_chart(const std::vector<CardDay>& days) {
  // These measures repeat those of ChartFrame, which is built from a Report and not from card
  // days. Change both if the charts are to keep the same size and margins.
  const std::size_t n = days.size();
  const double left_margin = 60, right_margin = 20, top_margin = 40, plot_h = 240;
  const double plot_w = std::clamp(40.0 * static_cast<double>(n), 400.0, 1000.0);
  const double pitch = plot_w / static_cast<double>(std::max<std::size_t>(n, 1));
  // Two bars of 0.35 and a gap of 0.15 on each side make up the whole pitch.
  const double bar_w = pitch * 0.35, base = top_margin + plot_h;
  const double width = left_margin + plot_w + right_margin, height = base + 56;
  // Starting at 1 keeps `top` above 0 for the division in y_of, even with no days or only zeros.
  // Both series share one axis, so the larger of the two sets it.
  std::int64_t most = 1;
  for (const CardDay& d : days) most = std::max({most, d.liability, d.drawn});
  const std::int64_t step = axis_step(most);
  const std::int64_t top = (most + step - 1) / step * step;
  auto y_of = [&](std::int64_t v) {
    // A value below 0 is drawn as 0, since a rectangle cannot have a negative height. The bar's
    // title still gives the value as it is.
    return base -
           plot_h * static_cast<double>(std::max<std::int64_t>(v, 0)) / static_cast<double>(top);
  };
  const char* const colours[2] = {"#7f7f7f", "#1f77b4"};
  // The test for no days comes first because front and back must not be called on an empty vector.
  const bool one_year = n == 0 || days.front().day.substr(0, 4) == days.back().day.substr(0, 4);
  const std::size_t every =
      std::max<std::size_t>(1, static_cast<std::size_t>((one_year ? 44 : 80) / pitch + 0.999));
  std::string s = "<svg class=\"chart\" id=\"cards-chart\" width=\"" + num(width) + "\" height=\"" +
                  num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
                  "\" role=\"img\" aria-label=\"Ball cards: the liability at each day's end and "
                  "the balls drawn\">\n";
  const char* const names[2] = {"liability at the day's end", "balls drawn from cards"};
  for (int k = 0; k < 2; ++k) {
    const double x = left_margin + 220.0 * k;
    s += "<rect x=\"" + num(x) + "\" y=\"10\" width=\"12\" height=\"12\" fill=\"" + colours[k] +
         "\"/><text x=\"" + num(x + 18) + "\" y=\"21\">" + names[k] + "</text>\n";
  }
  for (std::int64_t v = 0; v <= top; v += step) {
    s += "<line class=\"grid\" x1=\"" + num(left_margin) + "\" y1=\"" + num(y_of(v)) + "\" x2=\"" +
         num(left_margin + plot_w) + "\" y2=\"" + num(y_of(v)) + "\"/><text x=\"" +
         num(left_margin - 6) + "\" y=\"" + num(y_of(v) + 4) + "\" text-anchor=\"end\">" +
         std::to_string(v) + "</text>\n";
  }
  for (std::size_t i = 0; i < n; ++i) {
    const CardDay& d = days[i];
    const double x = left_margin + pitch * static_cast<double>(i) + pitch * 0.15;
    const std::int64_t values[2] = {d.liability, d.drawn};
    for (int k = 0; k < 2; ++k) {
      s += "<rect class=\"bar\" x=\"" + num(x + bar_w * k) + "\" y=\"" + num(y_of(values[k])) +
           "\" width=\"" + num(bar_w) + "\" height=\"" + num(base - y_of(values[k])) +
           "\" fill=\"" + colours[k] + "\"><title>" + d.day + ", " + names[k] + ": " +
           std::to_string(values[k]) + "</title></rect>\n";
    }
    // A label every few days, so that none overlap.
    if (i % every == 0) {
      // x + bar_w is where the two bars meet, so the label is centred under the pair.
      s += "<text x=\"" + num(x + bar_w) + "\" y=\"" + num(base + 18) +
           "\" text-anchor=\"middle\">" + (one_year ? d.day.substr(5) : d.day) + "</text>\n";
    }
  }
  s += "<line class=\"axis\" x1=\"" + num(left_margin) + "\" y1=\"" + num(base) + "\" x2=\"" +
       num(left_margin + plot_w) + "\" y2=\"" + num(base) + "\"/>\n";
  return s + "</svg>\n";
}

// The ball cards' table: a row a day, the balls of each change, the
// liability, and the balls drawn at each station.
std::string card_table(const std::vector<CardDay>& days) {
  // Taken once and used for both the heads and the cells, which keeps them in step. A station that
  // only had draws credited back also gets a column, with 0 drawn.
  const std::vector<std::string> stations = card_stations(days);
  std::string s =
      "<table id=\"cards\">\n<thead><tr><th>date</th><th>issued</th><th>topped up</th>"
      "<th>drawn</th><th>credited back</th><th>voided</th><th>liability at the day's end</th>";
  for (const std::string& st : stations) {
    s += "<th>drawn at " + html_escaped(shown(st)) + "</th>";
  }
  s += "</tr></thead>\n<tbody>\n";
  auto n = [](std::int64_t v) { return "<td class=\"n\">" + std::to_string(v) + "</td>"; };
  for (const CardDay& d : days) {
    s += "<tr><td>" + d.day + "</td>" + n(d.issued) + n(d.topped_up) + n(d.drawn) +
         n(d.credited_back) + n(d.voided) + n(d.liability);
    for (const std::string& st : stations) s += n(at_station(d.drawn_at, st));
    s += "</tr>\n";
  }
  return s + "</tbody>\n</table>\n";
}

std::string range_html(const RangeReport& report) {
  const std::string range = report.from + " to " + report.to;
  std::string s = page_head("TEEVEND range report, " + range) +
                  "<h1>TEEVEND range report</h1>\n<p>" + range + "</p>\n";
  std::vector<const Report*> stations;
  for (const Report& r : report.stations) {
    // These pointers refer to the elements of report.stations and are used only within this
    // function, while the report is not changed.
    stations.push_back(&r);
    // Already escaped, for the heading. The chart gets the unescaped form below because it escapes
    // its label itself.
    const std::string name = html_escaped(shown(r.station));
    s += "<h2>Balls released per day at " + name + ", by hopper</h2>\n" +
         chart(r, "Balls released per day at " + shown(r.station) + ", by hopper");
  }
  if (stations.empty()) s += "<p>No station has used the registry.</p>\n";
  s += "<h2>Per station and day</h2>\n" + days_table(stations, true);
  s += "<h2>To be made good</h2>\n" + make_good_table(stations, true);
  s += "<h2>Tickets issued, by day of issue</h2>\n" + issued_table(report.issued);
  s += "<h2>Double uses the registry recorded</h2>\n";
  if (report.double_uses.empty()) {
    s += "<p id=\"double-uses\">None.</p>\n";
  } else {
    s += "<table id=\"double-uses\">\n<thead><tr><th>ticket</th><th>honoured first at</th>"
         "<th>time</th><th>honoured again at</th><th>time</th><th>the range lost</th></tr>"
         "</thead>\n<tbody>\n";
    for (const DoubleUse& u : report.double_uses) {
      s += "<tr><td>" + html_escaped(shown(u.ticket)) + "</td><td>" + html_escaped(shown(u.first)) +
           "</td><td>" + html_escaped(u.first_at) + "</td><td>" + html_escaped(shown(u.again)) +
           "</td><td>" + html_escaped(u.again_at) + "</td><td class=\"n\">" +
           std::to_string(u.balls_lost) + (u.balls_lost == 1 ? " ball" : " balls") + "</td></tr>\n";
    }
    s += "</tbody>\n</table>\n";
  }
  // As in the text and the CSV, the flag decides, so a range without ball cards has no empty
  // section for them.
  if (report.cards) {
    s += "<h2>Ball cards per day</h2>\n" + card_chart(report.card_days) +
         card_table(report.card_days);
  }
  return s + "</body>\n</html>\n";
}

}  // namespace teevend
