// Printed tickets read back by a real barcode reader (libzbar): every
// character of the issued alphabet through a label at several widths and
// resolutions; the labels and the sheets that teevend-registry prints for
// the tickets it issues on a private PostgreSQL server, a sheet's page as
// headless Chromium shows it; reprints; printing that fails half-way; and a
// ticket the way a customer uses it: printed, read off its label, typed
// into a station as its scanner types it, counted by the range report.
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
#include "registry/issue.h"
#include "tests/support/barcodes.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tickets.h"

namespace teevend {
namespace {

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

// What the reader reads on the label of `ticket` in the folder `dir`.
std::vector<std::string> label_reads(const std::string& dir, const std::string& ticket) {
  return read_barcodes(testing::read_file(dir + "/" + ticket + ".png"));
}

long count(const std::string& text, const std::string& what) {
  long n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every character of the alphabet at every place of a ticket, each ball
// count last: the alphabet turned one place a ticket.
std::vector<std::string> alphabet_tickets() {
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < kTicketAlphabet.size(); ++i) {
    std::string t;
    for (std::size_t at = 0; at < 9; ++at) t += kTicketAlphabet[(i + at) % kTicketAlphabet.size()];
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

TEST(Labels, EveryCharacterOfTheAlphabetReadsBackAtEachWidthAndResolution) {
  struct Case {
    int width_mm, dpi;
  };
  const Case cases[] = {{58, 203}, {80, 203}, {40, 300}, {20, 600}, {100, 96}};
  // The alphabet is what a scanner's keyboard types unchanged: digits and
  // capital letters.
  for (char c : kTicketAlphabet) EXPECT_TRUE(std::isdigit(c) || std::isupper(c)) << c;
  EXPECT_EQ(kTicketAlphabet.size(), 36u);
  for (int i = 0; i < 200; ++i) {
    std::string t = fresh_ticket(3);
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t.find_first_not_of(kTicketAlphabet), std::string::npos) << t;
    EXPECT_EQ(t.back(), '3');
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_mm) + " mm at " + std::to_string(c.dpi) + " dpi");
    for (const std::string& t : alphabet_tickets()) {
      std::string png;
      Status st = label_png({t, t.back() - '0', "2027-01-23 15:04"}, c.width_mm, c.dpi, &png);
      ASSERT_TRUE(st.ok()) << st.what;
      unsigned width = 0, height = 0;
      ASSERT_TRUE(testing::png_size(png, &width, &height));
      EXPECT_EQ(width, std::lround(c.width_mm * c.dpi / 25.4));
      EXPECT_GT(height, width / 4);
      EXPECT_EQ(dots_a_metre(png), std::lround(c.dpi / 0.0254));
      EXPECT_EQ(read_barcodes(png), std::vector<std::string>{"CODE-128:" + t});
    }
  }
  // Too narrow for its bars: refused, with what it needs.
  std::string png;
  Status st = label_png({"ABCDEFGHI1", 1, "2027-01-23 15:04"}, 20, 72, &png);
  EXPECT_EQ(st.code, EINVAL);
  EXPECT_NE(st.what.find("needs 165 dots across"), std::string::npos) << st.what;
  EXPECT_EQ(png, "");
}

// Issued with labels and sheets: each label reads back its ticket; the
// first sheet, in a browser, reads back the tickets of its page and nothing
// else; the second holds the rest.
TEST(Printing, IssuedTicketsGetALabelEachAndSheetsOfAPageEach) {
  const std::string browser = testing::find_chromium();
  ASSERT_NE(browser, "") << "chromium is missing: scripts/deps installs it (apt install chromium)";
  const std::string db = fresh_registry();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("labels").c_str(), 0755), 0);
  const int per_page = labels_per_page(kA4);
  EXPECT_EQ(per_page, 21);
  RunResult r = registry(db, dir,
                         {"issue", "--balls", "3", "--count", std::to_string(per_page + 2),
                          "--valid-days", "7", "--labels", "labels", "--sheet", "sheet.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), static_cast<std::size_t>(per_page + 2));
  EXPECT_EQ(server().value(db,
                           "SELECT count(*) FROM teevend.issued WHERE balls = 3 AND "
                           "valid_until > now() + interval '6 days'"),
            std::to_string(per_page + 2));
  std::vector<std::string> pngs;
  for (const std::string& t : tickets) {
    pngs.push_back(t + ".png");
    EXPECT_EQ(label_reads(dir.file("labels"), t), std::vector<std::string>{"CODE-128:" + t});
  }
  EXPECT_EQ(files_in(dir.file("labels")), sorted(pngs));
  for (const char* name : {"sheet-1.svg", "sheet-2.svg"}) EXPECT_TRUE(dir.exists(name)) << name;
  for (const char* name : {"sheet.svg", "sheet-3.svg"}) EXPECT_FALSE(dir.exists(name)) << name;
  const std::string page = dir.read("sheet-1.svg");
  // Self-contained: nothing it would fetch, its text drawn in it.
  EXPECT_EQ(page.find("href=\"http"), std::string::npos);
  EXPECT_EQ(page.find("<image"), std::string::npos);
  EXPECT_EQ(page.find("font-family"), std::string::npos);

  // A4 at 96 CSS pixels an inch, three device pixels each.
  TempDir scratch;
  const std::string shot = scratch.file("sheet.png");
  ASSERT_TRUE(testing::chromium(browser, scratch, fs::canonical(dir.file("sheet-1.svg")).string(),
                                "--screenshot=" + shot,
                                {.width = 794, .height = 1123, .scale = 3}));
  std::vector<std::string> want;
  for (int i = 0; i < per_page; ++i) want.push_back("CODE-128:" + tickets[i]);
  EXPECT_EQ(sorted(read_barcodes(testing::read_file(shot))), sorted(want));
}

TEST(Printing, TheSheetIsOfThePaperAsked) {
  const std::string db = fresh_registry();
  struct Case {
    std::vector<std::string> paper;
    const char* size;
  };
  const Case cases[] = {
      {{}, "width=\"595.275591pt\" height=\"841.889764pt\""},
      {{"--paper", "a4"}, "width=\"595.275591pt\" height=\"841.889764pt\""},
      {{"--paper", "letter"}, "width=\"612pt\" height=\"792pt\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"issue", "--balls", "1", "--sheet", "one.svg"};
    args.insert(args.end(), c.paper.begin(), c.paper.end());
    RunResult r = registry(db, dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(dir.read("one.svg").find(c.size), std::string::npos)
        << dir.read("one.svg").substr(0, 300);
    EXPECT_FALSE(dir.exists("one-1.svg"));
  }
  EXPECT_EQ(labels_per_page(kLetter), 21);
}

TEST(Printing, AReprintPrintsIssuedTicketsAgainAndRefusesOnesNeverIssued) {
  const std::string db = fresh_registry();
  TempDir dir;
  RunResult r = registry(db, dir, {"issue", "--balls", "2", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> tickets = testing::split_lines(r.out);
  ASSERT_EQ(tickets.size(), 2u);
  ASSERT_EQ(mkdir(dir.file("again").c_str(), 0755), 0);
  r = registry(db, dir,
               {"reprint", tickets[1], tickets[0], tickets[1], "--labels", "again/", "--width-mm",
                "80", "--dpi", "300", "--sheet", "again.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files_in(dir.file("again")), sorted({tickets[0] + ".png", tickets[1] + ".png"}));
  for (const std::string& t : tickets) {
    std::string png = testing::read_file(dir.file("again/" + t + ".png"));
    EXPECT_EQ(read_barcodes(png), std::vector<std::string>{"CODE-128:" + t});
    unsigned width = 0, height = 0;
    ASSERT_TRUE(testing::png_size(png, &width, &height));
    EXPECT_EQ(width, 945u);  // 80 mm at 300 dpi
  }
  EXPECT_TRUE(dir.exists("again.svg"));

  ASSERT_EQ(mkdir(dir.file("none").c_str(), 0755), 0);
  server().query(db,
                 "INSERT INTO teevend.archive (ticket, balls, issued_at, valid_until) "
                 "VALUES ('ARCHIVED01', 1, now() - interval '2 years', now() - interval '1 year')");
  r = registry(db, dir,
               {"reprint", tickets[0], "NEVERMADE1", "ARCHIVED01", "x'y", "--labels", "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "teevend-registry: never issued (2): NEVERMADE1, x'y; expired long ago and archived: "
            "ARCHIVED01; nothing printed\n");
  EXPECT_TRUE(files_in(dir.file("none")).empty());
  // One issued some other way, whose name would lead out of the folder.
  server().query(db,
                 "INSERT INTO teevend.issued (ticket, balls, valid_until) "
                 "VALUES ('../../x/y1', 1, now() + interval '1 day')");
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
  auto issued = [&] { return server().value(db, "SELECT count(*) FROM teevend.issued"); };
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
                  "--balls", "1", "--labels", "labels", "--sheet", "s.svg"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files_in(dir.file("labels")).empty());
    EXPECT_FALSE(dir.exists("s.svg"));
  }
  {
    // The second page could not be written: known before, nothing issued.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("s-2.svg").c_str(), 0755), 0);
    RunResult r = registry(db, dir, {"issue", "--balls", "4", "--count", "22", "--sheet", "s.svg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "teevend-registry: write s-2.svg: not a regular file; nothing issued or printed\n");
    EXPECT_EQ(issued(), "0");
    EXPECT_FALSE(dir.exists("s-1.svg"));
    EXPECT_FALSE(dir.exists("s-2.svg.tmp"));
  }
  {
    // A FIFO where the second label goes is never written to, nor any
    // label before it.
    TempDir dir;
    RunResult r = registry(db, dir, {"issue", "--balls", "2", "--count", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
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
      {{"reprint", "ABCDEFGHI1"}, "reprint needs --sheet FILE.svg or --labels DIR"},
      {{"status", "--labels", "d"}, "--sheet and --labels are for issue and reprint only"},
      {{"issue", "--balls", "1", "--paper", "letter"}, "--paper is for --sheet only"},
      {{"issue", "--balls", "1", "--sheet", "s.svg", "--dpi", "300"},
       "--width-mm and --dpi are for --labels only"},
      {{"issue", "--balls", "1", "--sheet", "s.pdf"},
       "bad value for --sheet: 's.pdf' (a file name ending in .svg)"},
      {{"issue", "--balls", "1", "--labels", "d", "--width-mm", "19"},
       "bad value for --width-mm: '19' (20 to 300)"},
      {{"issue", "--balls", "1", "--labels", "d", "--dpi", "1201"},
       "bad value for --dpi: '1201' (72 to 1200)"},
      {{"issue", "--balls", "1", "--sheet", "s.svg", "--paper", "a3"},
       "bad value for --paper: 'a3' (a4 or letter)"},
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
  // What the reader read, as the scanner would type it.
  std::vector<std::string> scanned;
  for (const std::string& t : tickets) {
    std::vector<std::string> read = label_reads(till.file("labels"), t);
    ASSERT_EQ(read.size(), 1u) << t;
    ASSERT_TRUE(read[0].starts_with("CODE-128:")) << read[0];
    scanned.push_back(read[0].substr(9));
  }
  EXPECT_EQ(scanned, tickets);
  server().query(db,
                 "UPDATE teevend.issued SET valid_until = now() - interval '2 days' "
                 "WHERE ticket = $1",
                 {scanned[2]});
  // Expired long ago: moved to the archive, refused all the same, counted.
  RunResult pruned = registry(db, till, {"prune", "--issued-expired-days", "1"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  ASSERT_EQ(server().value(db, "SELECT count(*) FROM teevend.archive"), "1");

  TempDir station;
  server().query(db, "INSERT INTO teevend.stations (name, login) VALUES ('tee-1', 'station')", {},
                 PostgresServer::kOwner);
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
    shipped = server().value(db,
                             "SELECT count(*) FROM teevend.events WHERE station = 'tee-1' "
                             "AND kind IN ('ticket_honoured', 'ticket_used', "
                             "'ticket_expired')") == "4";
    if (!shipped) testing::sleep_ms(50);
  }
  EXPECT_TRUE(shipped) << server().value(db, "SELECT string_agg(kind, ',') FROM teevend.events");
  s.close_input();
  EXPECT_EQ(testing::exit_code(s.wait()), 0);
  EXPECT_EQ(server().value(db, "SELECT count(*) FROM teevend.claims"), "2");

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
  // not used yet, one expired unused.
  RunResult html = testing::run_program(
      TEEVEND_REPORT_BIN, till.path(), "",
      {.args = {"--range", "--registry", server().conninfo(db, PostgresServer::kOwner), "--html",
                "range.html", "--from", today, "--to", today}});
  ASSERT_EQ(html.status, 0) << html.err;
  const std::string n = "</td><td class=\"n\">";
  EXPECT_NE(till.read("range.html")
                .find("<tr><td>" + today + n + "4" + n + "8" + n + "2</td><td>tee-1 2</td>" +
                      "<td class=\"n\">1" + n + "2" + n + "1" + n + "2</td></tr>"),
            std::string::npos)
      << till.read("range.html");
}

}  // namespace
}  // namespace teevend
