// The office's side of the ball cards against a real PostgreSQL server of
// the test program's own, through the built teevend-registry and
// teevend-report: cards issued, topped up, shown, voided with their balance
// moved, listed; every bad argument refused with nothing changed; the
// ledger append-only and every balance the sum of its rows; status's checks
// of the ledger; prune, which never folds a card that holds or owes balls
// and leaves the range report's days as they were; the range report's card
// days and liability; and the station's login kept out of all of it. Draws
// are written in SQL as the station's functions write them.
#include "registry/cards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/sql_text.h"
#include "tests/support/child.h"
#include "tests/support/postgres.h"
#include "tests/support/scratch_dir.h"

namespace teevend {
namespace {

using testing::PostgresServer;
using testing::RunResult;
using testing::TempDir;

PostgresServer& server() {
  return PostgresServer::shared();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// A registry of its own on the shared server, with the stations range-1
// and range-2 added for the role station.
class CardsTest : public ::testing::Test {
 protected:
  CardsTest() {
    static int n = 0;
    db = "cards" + std::to_string(++n) + "_" + std::to_string(getpid());
    server().make_registry(db, TEEVEND_REGISTRY_BIN);
    owner(test_sql::add_two_ranges);
  }

  std::vector<std::vector<std::string>> owner(const std::string& sql, const PgParams& params = {}) {
    return server().query(db, sql, params, PostgresServer::kOwner);
  }
  std::string value(const std::string& sql, const PgParams& params = {}) {
    auto rows = owner(sql, params);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  RunResult run(const char* program, const std::string& user, std::vector<std::string> args) {
    TempDir here;
    args.insert(args.begin(), {"--registry", server().conninfo(db, user)});
    return testing::run_program(program, here.path(), "", {.args = args});
  }
  RunResult registry(std::vector<std::string> args) {
    return run(TEEVEND_REGISTRY_BIN, PostgresServer::kOwner, std::move(args));
  }
  RunResult report(std::vector<std::string> args) {
    args.insert(args.begin(), "--range");
    return run(TEEVEND_REPORT_BIN, PostgresServer::kOwner, std::move(args));
  }
  // Cards issued by the built program: their codes.
  std::vector<std::string> issue(int balance, int draw, int count) {
    RunResult r = registry({"card", "issue", "--balance", std::to_string(balance), "--draw",
                            std::to_string(draw), "--count", std::to_string(count)});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }
  // A draw as the station's function writes it: the ledger row and the
  // balance, in one transaction; its id. `at` a time as the server reads
  // one, without one now.
  std::string draw(const std::string& card, const std::string& station, const std::string& ref,
                   int balls, const char* kind = "drawn",
                   const std::optional<std::string>& at = std::nullopt) {
    return value(test_sql::record_draw, {card, station, ref, std::to_string(balls), kind, at});
  }
  // A draw's end: what was given, and a credit back of the rest.
  void end_draw(const std::string& id, int given, int credited,
                const std::optional<std::string>& at = std::nullopt) {
    owner(test_sql::draw_ended, {id, std::to_string(given), at});
    if (credited == 0) return;
    owner(test_sql::draw_credited_back, {id, std::to_string(credited), at});
    owner(test_sql::card_credited, {id, std::to_string(credited)});
  }
  // The cards whose balance is not the sum of their rows.
  std::string unequal() { return value(test_sql::count_cards_unequal); }
  std::string balance(const std::string& card) { return value(test_sql::balance_of_card, {card}); }

  std::string db;
};

TEST_F(CardsTest, IssuedCardsAreToppedUpDrawnAndShownEachBalanceTheSumOfItsRows) {
  const std::vector<std::string> cards = issue(20, 2, 3);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(std::set<std::string>(cards.begin(), cards.end()).size(), 3u);
  for (const std::string& c : cards) EXPECT_TRUE(is_ball_card(c)) << c;
  const std::string& a = cards[0];

  RunResult up = registry({"card", "top-up", a, "--balls", "7"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.err, "teevend-registry: card " + a + " topped up by 7: it holds 27 balls\n");
  // A draw of 2 that gave 1, the other credited back.
  end_draw(draw(a, "range-1", "41-1", 2), 1, 1);
  draw(a, "range-2", "52-1", 2);
  EXPECT_EQ(balance(a), "24");
  EXPECT_EQ(unequal(), "0");

  RunResult show = registry({"card", "show", a});
  ASSERT_EQ(show.status, 0) << show.err;
  const std::vector<std::string> shown = lines_of(show.out);
  ASSERT_EQ(shown.size(), 9u) << show.out;
  EXPECT_EQ(shown[0], "Card " + a + ": 24 balls, 2 a draw, valid");
  EXPECT_EQ(shown[2], "Ledger: 5 rows");
  struct Row {
    const char* kind;
    const char* balls;
    const char* station;
    const char* ref;
  };
  const Row rows[] = {{"issued", "20", "", ""},
                      {"topped_up", "7", "", ""},
                      {"drawn", "-2", "range-1", "41-1"},
                      {"credited_back", "1", "range-1", "41-1"},
                      {"drawn", "-2", "range-2", "52-1"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    std::istringstream words(shown[4 + i].substr(22));
    std::string kind, balls, station, ref;
    words >> kind >> balls >> station >> ref;
    EXPECT_EQ(kind, rows[i].kind) << shown[4 + i];
    EXPECT_EQ(balls, rows[i].balls) << shown[4 + i];
    EXPECT_EQ(station, rows[i].station) << shown[4 + i];
    EXPECT_EQ(ref, rows[i].ref) << shown[4 + i];
  }

  RunResult list = registry({"card", "list", "--csv"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<std::string> csv = lines_of(list.out);
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0], "card,draw,balance,issued_at,valid_until,state,voided_at,moved_to\r");
  int with_a = 0;
  for (std::size_t i = 1; i < csv.size(); ++i) {
    const std::string& line = csv[i];
    const bool is_a = line.starts_with(a + ",");
    with_a += is_a;
    EXPECT_TRUE(line.starts_with(is_a ? a + ",2,24," : line.substr(0, 16) + ",2,20,")) << line;
    EXPECT_TRUE(line.ends_with(",,valid,,\r")) << line;
  }
  EXPECT_EQ(with_a, 1);
  RunResult text = registry({"card", "list"});
  EXPECT_EQ(lines_of(text.out)[0], "Ball cards: 3, holding 64 balls");
}

TEST_F(CardsTest, AVoidMovesTheBalanceAndTheOldCardIsRefusedFromThenOn) {
  const std::vector<std::string> cards = issue(10, 3, 3);
  ASSERT_EQ(cards.size(), 3u);
  const std::string &a = cards[0], &b = cards[1], &c = cards[2];
  draw(a, "range-1", "8-1", 3);

  RunResult moved = registry({"card", "void", a, "--move-to", b});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "");
  EXPECT_TRUE(has(moved.err, "its 7 balls moved to " + b + " which holds 17")) << moved.err;
  EXPECT_EQ(value(test_sql::moves_of_cards, {a, b}), "moved_out -7, moved_in 7");
  EXPECT_EQ(value(test_sql::moved_to_of_card, {a}), b);
  EXPECT_EQ(balance(a), "0");
  EXPECT_EQ(balance(b), "17");

  // B's balance to a card made for it, of the same draw.
  RunResult fresh = registry({"card", "void", b, "--move-to", "new"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const std::vector<std::string> made = lines_of(fresh.out);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(is_ball_card(made[0]));
  EXPECT_EQ(balance(made[0]), "17");
  EXPECT_EQ(value(test_sql::draw_of_card, {made[0]}), "3");

  // Without a move, the balance goes.
  RunResult gone = registry({"card", "void", c});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(balance(c), "0");
  EXPECT_EQ(value(test_sql::voided_balls_of_card, {c}), "-10");
  EXPECT_EQ(value(test_sql::sum_of_balances), "17");
  EXPECT_EQ(unequal(), "0");

  // The old cards are refused at the till from now on.
  for (const std::string& old : {a, b, c}) {
    RunResult r = registry({"card", "top-up", old, "--balls", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "teevend-registry: card " + old + " is voided; nothing changed\n");
  }
  RunResult show = registry({"card", "show", a});
  EXPECT_TRUE(has(lines_of(show.out)[0], "voided ")) << show.out;
  EXPECT_TRUE(has(lines_of(show.out)[0], ", moved to " + b)) << show.out;
}

TEST_F(CardsTest, EveryBadArgumentEndsWithStatusTwoAndChangesNothing) {
  const std::vector<std::string> cards = issue(5, 2, 3);
  ASSERT_EQ(cards.size(), 3u);
  const std::string &good = cards[0], &voided = cards[1], &owing = cards[2];
  ASSERT_EQ(registry({"card", "void", voided}).status, 0);
  draw(owing, "range-1", "9-1", 4, "drawn_offline");
  draw(owing, "range-1", "9-2", 4, "drawn_offline");  // 3 below zero
  const std::string unknown(16, 'X');
  const std::string full = issue(kMaxBallCardBalance, 1, 1).at(0);
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"card"}, "card needs what to do: issue, top-up, show, void or list"},
      {{"card", "burn"}, "unknown card command 'burn' (issue, top-up, show, void or list)"},
      {{"card", "issue"}, "card issue needs --balance N (0 to 1000000) and --draw K (1 to 4)"},
      {{"card", "issue", "--balance", "5"}, "card issue needs --balance N"},
      {{"card", "issue", "--balance", "5", "--draw", "5"}, "bad value for --draw: '5' (1 to 4)"},
      {{"card", "issue", "--balance", "-1", "--draw", "1"},
       "bad value for --balance: '-1' (0 to 1000000)"},
      {{"card", "issue", "--balance", "1000001", "--draw", "1"},
       "bad value for --balance: '1000001' (0 to 1000000)"},
      {{"card", "issue", "--balance", "5", "--draw", "1", "--balls", "1"},
       "--balls is for card top-up only"},
      {{"card", "issue", "--balance", "5", "--draw", "1", "--move-to", "new"},
       "--move-to is for card void only"},
      {{"card", "top-up"}, "card top-up needs the card"},
      {{"card", "top-up", "ABCDEFGHJKLMNPQR", "--balls", "1"},
       "bad card 'ABCDEFGHJKLMNPQR' (16 letters of BCDEFGHJKLNPRSTUVX)"},
      {{"card", "top-up", good.substr(0, 15), "--balls", "1"}, "bad card '"},
      {{"card", "top-up", good}, "card top-up needs --balls N (1 to 100000)"},
      {{"card", "top-up", good, "--balls", "0"}, "bad value for --balls: '0'"},
      {{"card", "top-up", good, "--balls", "100001"}, "bad value for --balls: '100001'"},
      {{"card", "top-up", good, "--balls", "2", "--count", "2"},
       "--count and --valid-days are for issue and card issue only"},
      {{"card", "top-up", good, good, "--balls", "1"}, "unexpected argument '" + good + "'"},
      {{"card", "top-up", unknown, "--balls", "1"},
       "card " + unknown + " is not one of the registry's; nothing changed"},
      {{"card", "top-up", voided, "--balls", "1"}, "card " + voided + " is voided"},
      {{"card", "top-up", full, "--balls", "1"}, "it would hold more than 1000000"},
      {{"card", "show", unknown}, "card " + unknown + " is not one of the registry's"},
      {{"card", "show", good, "--csv"}, "--csv is for tickets and card list only"},
      {{"card", "void", good, "--move-to", good}, "cannot take its own balance"},
      {{"card", "void", good, "--move-to", voided}, "card " + voided + " is voided"},
      {{"card", "void", good, "--move-to", unknown}, "is not one of the registry's"},
      {{"card", "void", good, "--move-to", "nowhere"}, "bad value for --move-to: 'nowhere'"},
      {{"card", "void", voided}, "card " + voided + " is voided already"},
      {{"card", "void", owing}, "is 3 balls below zero (offline draws took more than it held)"},
      {{"card", "void", good, "--labels", "d"},
       "--sheet and --labels are for card issue and card void --move-to new only"},
      {{"card", "list", "x"}, "unexpected argument 'x'"},
      {{"tickets", "--move-to", "new"}, "--balance, --draw and --move-to are for card only"},
      // A ticket's balls stay 1 to 4.
      {{"issue", "--balls", "5"}, "bad value for --balls: '5' (1 to 4)"},
  };
  const std::string before = value(test_sql::cards_in_full) + value(test_sql::count_card_ledger);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = registry(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("teevend-registry: ")) << r.err;
    EXPECT_TRUE(has(r.err, c.complaint)) << r.err;
  }
  EXPECT_EQ(value(test_sql::cards_in_full) + value(test_sql::count_card_ledger), before);
}

TEST_F(CardsTest, TheLedgerIsAppendOnlyAndAStationsLoginDoesNoneOfTheOfficesWork) {
  const std::vector<std::string> cards = issue(8, 2, 1);
  ASSERT_EQ(cards.size(), 1u);
  const std::string& card = cards[0];
  for (const char* sql : {test_sql::owner_changes_ledger, test_sql::owner_deletes_ledger,
                          test_sql::owner_truncates_ledger}) {
    SCOPED_TRACE(sql);
    try {
      owner(sql);
      ADD_FAILURE() << "the owner changed the ledger";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(has(e.what(), "the card ledger is append-only")) << e.what();
    }
  }
  const std::vector<std::vector<std::string>> office = {
      {"card", "top-up", card, "--balls", "5"},
      {"card", "list"},
      {"card", "show", card},
      {"card", "void", card},
      {"card", "issue", "--balance", "5", "--draw", "1"},
      {"prune", "--cards-days", "1"}};
  for (const auto& args : office) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(TEEVEND_REGISTRY_BIN, "station", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "permission denied")) << r.err;
    EXPECT_TRUE(has(r.err, "not as a station's login")) << r.err;
  }
  for (const char* sql :
       {test_sql::attacker_reads_cards, test_sql::attacker_reads_ledger,
        test_sql::attacker_reads_draw_ends, test_sql::attacker_reads_folded_ledger,
        test_sql::attacker_tops_up_to_100, test_sql::attacker_tops_up_in_ledger}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(server().query(db, sql, {}, "station"), std::runtime_error);
  }
  // Its status is what it was before there were cards.
  RunResult st = run(TEEVEND_REGISTRY_BIN, "station", {"status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_FALSE(has(st.out, "Ball card")) << st.out;
  EXPECT_EQ(balance(card), "8");
}

TEST_F(CardsTest, StatusListsBalancesNotTheirSumCardsBelowZeroAndOpenDrawsOfEarlierRuns) {
  RunResult none = registry({"status"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_FALSE(has(none.out, "Ball card")) << none.out;
  EXPECT_FALSE(has(none.out, "Open draws")) << none.out;

  const std::vector<std::string> cards = issue(6, 2, 3);
  ASSERT_EQ(cards.size(), 3u);
  std::vector<std::string> sorted = cards;
  std::sort(sorted.begin(), sorted.end());
  const std::string &wrong = sorted[0], &owing = sorted[1], &drawn = sorted[2];
  owner(test_sql::set_card_balance, {wrong, "9"});
  draw(owing, "range-2", "70-1", 4, "drawn_offline", "2027-01-02 10:00:00+00");
  draw(owing, "range-2", "70-2", 4, "drawn_offline", "2027-01-02 10:05:00+00");
  // range-1's run 11 never ended its draw; run 12 drew since, and its own
  // open draw is still its own to end.
  draw(drawn, "range-1", "11-4", 2, "drawn", "2027-01-02 09:00:00+00");
  draw(drawn, "range-1", "12-1", 2, "drawn", "2027-01-02 09:30:00+00");

  RunResult r = registry({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected =
      "Ball cards: 3, holding 9 balls\n"
      "Ball cards whose balance is not the sum of their ledger: 1\n"
      "  " +
      wrong +
      ": balance 9, its ledger's rows 6\n"
      "Ball cards below zero (offline draws): 1\n"
      "  " +
      owing +
      ": -2 balls, drawn offline last at range-2 at "
      "2027-01-02 10:05:00 (UTC)\n"
      "Open draws of a station's earlier run: 1\n"
      "  " +
      drawn +
      ": 2 balls drawn at range-1 at 2027-01-02 "
      "09:00:00 (UTC), draw 11-4, never ended: given or not, unknown\n";
  ASSERT_TRUE(r.out.ends_with(expected)) << r.out;
  // What status printed before the cards, it prints as it did.
  EXPECT_EQ(r.out.substr(0, r.out.size() - expected.size()), none.out);
}

// A moment two days back, at noon of the machine's zone, and its day.
std::int64_t noon_days_ago(int days) {
  const std::int64_t day_ms = 86'400'000;
  const std::int64_t end = local_day_end_ms(calendar_ms() - days * day_ms, 0);
  return end - 12 * 3'600'000;
}

// The time `ms` (Unix ms) as the server reads a timestamptz, in UTC.
std::string sql_at(std::int64_t ms) {
  const time_t s = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&s, &t);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// The CSV's rows of the range's own card figures: station "".
std::vector<std::string> card_rows(const std::string& csv) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(csv)) {
    if (line.starts_with(",")) out.push_back(line);
  }
  return out;
}

TEST_F(CardsTest, TheRangeReportGivesEachDaysCardsAndTheLiabilityThatPruneLeavesAsItWas) {
  // Cards voided or expired 40 days ago, their rows before: one empty, one
  // that holds 3 balls, one empty with a draw never ended; one voided 5
  // days ago.
  const std::int64_t old = noon_days_ago(45), later = noon_days_ago(40), now_ish = noon_days_ago(5);
  struct Card {
    std::string card;
    int balance;
    std::int64_t voided;
    bool open_draw;
  };
  const Card made[] = {{"BBBBBBBBBBBBBBBB", 0, later, false},
                       {"CCCCCCCCCCCCCCCC", 3, later, false},
                       {"DDDDDDDDDDDDDDDD", 0, later, true},
                       {"FFFFFFFFFFFFFFFF", 0, now_ish, false}};
  for (const Card& c : made) {
    owner(test_sql::card_issued_at, {c.card, sql_at(old), sql_at(c.voided)});
    owner(test_sql::ledger_row_at, {c.card, sql_at(old), "issued", "6"});
    const std::string id =
        draw(c.card, "range-1", "3-" + std::to_string(c.card[0]), 2, "drawn", sql_at(old + 60'000));
    if (!c.open_draw) end_draw(id, 1, 1, sql_at(old + 120'000));
    const int rest = 6 - 2 + (c.open_draw ? 0 : 1) - c.balance;
    owner(test_sql::ledger_row_at, {c.card, sql_at(c.voided), "voided", std::to_string(-rest)});
    owner(test_sql::set_card_balance, {c.card, std::to_string(c.balance)});
  }
  ASSERT_EQ(unequal(), "0");
  // A draw cut short on that day, which the registry credited back: the
  // station's event of it.
  owner(test_sql::draw_cut_short_event, {std::to_string(old + 90'000), local_day(old)});

  const std::vector<std::string> days = {"--from", local_day(old - 86'400'000), "--to",
                                         local_day(calendar_ms())};
  std::vector<std::string> csv_args = days, html_args = days, text_args = days;
  csv_args.push_back("--csv");
  RunResult csv = report(csv_args);
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> rows = card_rows(csv.out);
  ASSERT_EQ(rows.size(), 47u) << csv.out;
  const std::string empty18 = std::string(18, ',');
  // The day before: nothing; the day of issue: 24 issued, 8 drawn, 3
  // credited back, 19 owed at its end; 40 days back, three voided.
  EXPECT_EQ(rows[0], "," + local_day(old - 86'400'000) + empty18 + ",0,0,0,0,0,0\r");
  EXPECT_EQ(rows[1], "," + local_day(old) + empty18 + ",8,3,24,0,0,19\r");
  EXPECT_EQ(rows[6], "," + local_day(later) + empty18 + ",0,0,0,0,11,8\r");
  EXPECT_EQ(rows[41], "," + local_day(now_ish) + empty18 + ",0,0,0,0,5,3\r");
  EXPECT_EQ(rows.back(), "," + local_day(calendar_ms()) + empty18 + ",0,0,0,0,0,3\r");
  EXPECT_TRUE(lines_of(csv.out)[0].ends_with(
      ",tickets_voided,card_balls_drawn,card_balls_credited_back,card_balls_issued,"
      "card_balls_topped_up,card_balls_voided,card_liability\r"));
  RunResult text = report(text_args);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(has(text.out, "\nBall cards at range-1\n")) << text.out;
  // The draw cut short is credited, nobody has to make it good.
  EXPECT_TRUE(has(text.out, "  stopped, credited 1\n  BBBBBBBBBBBBBBBB\n")) << text.out;
  TempDir pages;
  html_args.insert(html_args.end(), {"--html", pages.file("range.html")});
  ASSERT_EQ(report(html_args).status, 0);
  const std::string page = testing::read_file(pages.file("range.html"));
  EXPECT_TRUE(has(page, "<svg class=\"chart\" id=\"cards-chart\"")) << page;
  EXPECT_TRUE(has(page, "<title>" + local_day(old) + ", liability at the day's end: 19</title>"));
  EXPECT_TRUE(has(page, "<th>drawn at range-1</th>"));

  // prune folds the first card alone: the second holds balls, the third's
  // draw is open, the fourth was voided lately.
  RunResult pruned = registry({"prune", "--cards-days", "30"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out,
            "Ledgers of empty ball cards voided or expired more than 30 days ago folded: 1 cards "
            "(4 rows)\n");
  EXPECT_EQ(value(test_sql::cards_in_ledger), "CCCCCCCCCCCCCCCC,DDDDDDDDDDDDDDDD,FFFFFFFFFFFFFFFF");
  EXPECT_EQ(unequal(), "0");
  RunResult again = report(csv_args);
  EXPECT_EQ(again.out, csv.out);
  EXPECT_EQ(registry({"prune", "--cards-days", "30"}).out,
            "Ledgers of empty ball cards voided or expired more than 30 days ago folded: 0 cards "
            "(0 rows)\n");
  // The card stays voided.
  EXPECT_EQ(registry({"card", "top-up", "BBBBBBBBBBBBBBBB", "--balls", "1"}).status, 2);
}

TEST_F(CardsTest, ARangeWithoutCardsReportsNoneOfThem) {
  owner(test_sql::start_event, {std::to_string(calendar_ms()), local_day(calendar_ms())});
  RunResult csv = report({"--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_FALSE(has(csv.out, "card_")) << csv.out;
  EXPECT_TRUE(lines_of(csv.out)[0].ends_with(",tickets_voided\r"));
  RunResult text = report({});
  EXPECT_FALSE(has(text.out, "Ball card")) << text.out;
}

}  // namespace
}  // namespace teevend
