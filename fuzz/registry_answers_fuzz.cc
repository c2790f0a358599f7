// Fuzzes what the station and its tools read from the registry's answers:
// the rows of a claim (or a delivered claim), of a ball card's draw, and the
// four answers of the range report. The input is text: its first line
// "claim", "draw" or "range" (any other: all three), then rows a line, cells apart by a tab, "\N" a
// NULL cell; for the range report a line "--" ends one answer and starts the next (stations,
// figures per day, what to make good, double uses, offsets, issued tickets). Checked: a claim is
// taken as claimed, not issued, expired or already claimed only when the registry's first cell says
// so, in an answer of one row of three; anything else is offline with a reason; a holder is the
// cell the registry gave. A draw gives balls only when the registry said
// drawn, of 1 to 4 balls, with a balance; short tells the balance it gave;
// anything else it cannot read is offline, which gives nothing. A range report is read or refused
// (EPROTO) and never taken for more than it said: no station or double use it was not told of,
// every day of the range for each (and for the issued tickets, each used one at a station); its
// text, CSV and page are made without a raw control byte in the text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
#include "registry/registry.h"
#include "report/report.h"

namespace {

using teevend::ClaimResult;
using teevend::PgRows;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t n = s.find(at);
    out.push_back(s.substr(0, n));
    if (n == std::string_view::npos) return out;
    s.remove_prefix(n + 1);
  }
}

// The answers in the input, after its first line.
std::vector<PgRows> answers(std::string_view text) {
  std::vector<PgRows> out(1);
  for (std::string_view line : split(text, '\n')) {
    if (line == "--") {
      out.emplace_back();
      continue;
    }
    std::vector<std::optional<std::string>> row;
    for (std::string_view cell : split(line, '\t')) {
      if (cell == "\\N") {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(cell));
      }
    }
    out.back().rows.push_back(std::move(row));
  }
  return out;
}

bool no_control_bytes(const std::string& text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\r') || b == 0x7f) return false;
  }
  return true;
}

void claim(const PgRows& rows) {
  for (const teevend::Status& st :
       {teevend::Status::Ok(), teevend::Status{EIO, "registry: x"},
        teevend::Status{EACCES, "registry: refused"}, teevend::Status{EINVAL, "registry: bad"}}) {
    std::string why;
    teevend::ClaimOwner owner{"before", 7};
    ClaimResult r = teevend::read_claim_answer(st, rows, &why, &owner);
    const bool shaped =
        st.ok() && rows.rows.size() == 1 && rows.rows[0].size() == 3 && rows.rows[0][0].has_value();
    const std::string first = shaped ? *rows.rows[0][0] : "";
    switch (r) {
      case ClaimResult::claimed:
        check(shaped && first == "claimed", "claimed only when the registry says so");
        break;
      case ClaimResult::not_issued:
        check(shaped && first == "not_issued", "not issued only when the registry says so");
        break;
      case ClaimResult::expired:
        check(shaped && first == "expired", "expired only when the registry says so");
        break;
      case ClaimResult::voided:
        check(shaped && first == "voided", "voided only when the registry says so");
        break;
      case ClaimResult::already_claimed:
        check(shaped && first == "already_claimed", "already claimed only when it says so");
        check(owner.station == rows.rows[0][1].value_or(""), "the holder the registry named");
        check(rows.rows[0][2].has_value() || owner.at_ms == 0, "no time where it gave none");
        break;
      case ClaimResult::refused:
        check(st.code == EACCES && !why.empty(), "refused only for a refusal, with a reason");
        break;
      case ClaimResult::rejected:
        check(st.code == EINVAL && !why.empty(), "rejected only for refused data, with a reason");
        break;
      case ClaimResult::offline:
        check(!why.empty(), "offline with a reason");
        check(!shaped || (first != "claimed" && first != "not_issued" && first != "expired" &&
                          first != "already_claimed" && first != "voided"),
              "a readable answer is not offline");
        break;
    }
  }
  // Without anything to fill.
  (void)teevend::read_claim_answer(teevend::Status::Ok(), rows, nullptr, nullptr);
}

void draw(const PgRows& rows) {
  using teevend::DrawResult;
  for (const teevend::Status& st :
       {teevend::Status::Ok(), teevend::Status{EIO, "registry: x"},
        teevend::Status{EACCES, "registry: refused"}, teevend::Status{EINVAL, "registry: bad"}}) {
    std::string why;
    const teevend::DrawAnswer a = teevend::read_draw_answer(st, rows, &why);
    const bool shaped =
        st.ok() && rows.rows.size() == 1 && rows.rows[0].size() == 3 && rows.rows[0][0].has_value();
    const std::string first = shaped ? *rows.rows[0][0] : "";
    const auto cell = [&](std::size_t i) { return shaped ? rows.rows[0][i].value_or("") : ""; };
    switch (a.result) {
      case DrawResult::drawn:
        check(shaped && first == "drawn", "drawn only when the registry says so");
        check(a.balls >= 1 && a.balls <= 4 && std::to_string(a.balls) == cell(1),
              "the balls the registry gave, 1 to 4");
        check(std::to_string(a.balance) == cell(2), "the balance the registry gave");
        break;
      case DrawResult::short_balance:
        check(shaped && first == "short" && std::to_string(a.balance) == cell(2),
              "short only when the registry says so, with its balance");
        break;
      case DrawResult::voided:
        check(shaped && first == "voided", "voided only when the registry says so");
        break;
      case DrawResult::expired:
        check(shaped && first == "expired", "expired only when the registry says so");
        break;
      case DrawResult::unknown:
        check(shaped && first == "unknown", "unknown only when the registry says so");
        break;
      case DrawResult::refused:
        check(st.code == EACCES && !why.empty(), "refused only for a refusal, with a reason");
        break;
      case DrawResult::rejected:
        check(st.code == EINVAL && !why.empty(), "rejected only for refused data, with a reason");
        break;
      case DrawResult::offline:
        check(!why.empty(), "offline with a reason");
        break;
    }
    check(a.result == DrawResult::drawn || a.balls == 0, "no balls but for a draw");
  }
  (void)teevend::read_draw_answer(teevend::Status::Ok(), rows, nullptr);
}

void range(const std::vector<PgRows>& got) {
  teevend::RangeRows rows;
  PgRows* parts[] = {&rows.stations,    &rows.days,    &rows.make_good,
                     &rows.double_uses, &rows.offsets, &rows.issued};
  for (std::size_t i = 0; i < got.size() && i < std::size(parts); ++i) *parts[i] = got[i];
  const std::string from = "2026-03-01", to = "2026-03-07";
  teevend::RangeReport report;
  teevend::Status st = teevend::read_range_rows(rows, {from, to, 0}, &report);
  if (!st.ok()) {
    check(st.code == EPROTO, "refused as an answer it cannot read");
    return;
  }
  for (const teevend::Report& r : report.stations) {
    check(r.days.size() == 7 && r.days.front().day == from && r.days.back().day == to,
          "every day of the range");
  }
  check(report.stations.size() <= rows.stations.rows.size(), "no station it was not told of");
  check(report.double_uses.size() <= rows.double_uses.rows.size(), "no double use it was not told");
  // The days on which any ticket was issued, each once, in order, within the range.
  for (std::size_t i = 0; i < report.issued.size(); ++i) {
    check(report.issued[i].day >= from && report.issued[i].day <= to &&
              (i == 0 || report.issued[i - 1].day < report.issued[i].day),
          "issued tickets on days of the range, each once, in order");
  }
  for (const teevend::IssuedDay& d : report.issued) {
    std::int64_t at = 0;
    for (const auto& [station, n] : d.used_at) at += n;
    check(at == d.used, "the tickets used are those used at each station");
  }
  const std::string text = teevend::range_text(report);
  check(no_control_bytes(text), "the text has no raw control byte");
  (void)teevend::range_csv(report);
  const std::string page = teevend::range_html(report);
  check(no_control_bytes(page), "the page has no raw control byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view what = in.substr(0, nl);
  const std::vector<PgRows> got =
      answers(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (what != "range" && what != "draw") claim(got.front());
  if (what != "claim" && what != "range") draw(got.front());
  if (what != "claim" && what != "draw") range(got);
  return 0;
}
