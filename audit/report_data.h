// What a report tells, as its loaders read it (from the station's record
// or from the registry) and its renderers draw it: the figures of each day
// and the list of what to make good, of one station or of every station of
// a range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace teevend {

inline constexpr int kReportDefaultDays = 7;  // today and the 6 days before
// A longer range is refused, so that a typo cannot print 100,000 rows.
inline constexpr int kReportMaxDays = 3660;

// The figures of one day; every day of the range has them, zeros too.
struct DayFigures {
  std::string day;  // YYYY-MM-DD
  std::int64_t tickets_honoured = 0;
  std::int64_t tickets_refused = 0;  // already in the ticket log
  std::int64_t test_cards = 0;
  std::int64_t digit_keys = 0;
  std::int64_t balls_asked = 0;
  std::int64_t balls_released = 0;
  std::int64_t hopper[4] = {};    // the balls hopper 1..4 released
  std::int64_t timeouts[4] = {};  // the time-outs of hopper 1..4
  // The balls the requests cut short did not give (asked less released):
  // what is owed. A request of 5 to 9 balls gives none by design and owes
  // none, though its balls count as asked.
  std::int64_t balls_owed = 0;
  // Scans refused for their form, before any look-up: of a wrong length (7
  // to 9 or 11 to 99 characters) or a ticket with a control byte.
  std::int64_t wrong_length = 0;
  std::int64_t control_bytes = 0;
  // Scans refused because the range's owner voided the ticket.
  std::int64_t tickets_voided = 0;
};

// What an attendant must make good, by its kind as the record holds it:
//   ticket_honoured, test_card, digit_key: a request cut short, which
//     released fewer balls than it could give (one of 1 to 4 balls that
//     gave fewer than it asked for), and why (outcome stopped or all_out);
//   claim_not_dispensed: the registry holds this station's claim of a ticket
//     that its ticket log does not have: it was never dispensed;
//   request_lost: a ticket in the log whose request was never recorded: the
//     station ended in the middle of it without a safe stop;
//   double_use: a ticket honoured here while the registry was away that
//     another station had claimed; the customer got balls twice (told only).
struct MakeGood {
  std::string time;  // the station's, YYYY-MM-DD HH:MM:SS
  std::string kind;
  std::optional<std::string> token;
  std::optional<std::int64_t> asked;     // none where unknown
  std::optional<std::int64_t> released;  // none where unknown
  std::string outcome;                   // requests: stopped, all_out; others: empty
  std::string both;  // double uses: both stations and both times, as the record tells them
  // A ball card's draw cut short: the balls the registry credited back to
  // the card (nobody has to make them good); none for anything else.
  std::optional<std::int64_t> credited;
};

struct Report {
  std::string station;  // in a range report: the station's name; else empty
  std::string from;     // the first day, YYYY-MM-DD
  std::string to;       // the last day
  std::vector<DayFigures> days;
  std::vector<MakeGood> make_good;  // in time order
  // Ball card draws that gave fewer balls than they took, the rest credited
  // back to the card by itself (nothing to make good): time, token (the
  // card) and, in `both`, the record's words; in time order.
  std::vector<MakeGood> credited;
};

// A ticket honoured at two stations, as the registry recorded it when the
// later claim was delivered: the station that honoured it first and when,
// the one that honoured it again and when (each time the station's own,
// YYYY-MM-DD HH:MM:SS), and the balls the second use gave away.
struct DoubleUse {
  std::string ticket;
  std::string first, first_at;
  std::string again, again_at;
  int balls_lost = 0;
};

// The tickets `teevend-registry issue` made on one day (the report's own
// date of their issue: an issued ticket has no station until it is used)
// and what became of them by the time of the report.
struct IssuedDay {
  std::string day;
  std::int64_t issued = 0, balls = 0;
  std::int64_t used = 0;
  std::map<std::string, std::int64_t> used_at;  // the tickets used, by the station that took them
  std::int64_t waiting = 0, waiting_balls = 0;  // not used yet, still valid
  std::int64_t expired = 0, expired_balls = 0;  // expired unused: paid for, never given out
  std::int64_t voided = 0, voided_balls = 0;    // voided by the owner before any use
};

// The range's ball cards on one of the report's days (the report's own
// date of each ledger row, as for the issued tickets): the balls of each
// kind of change, and what the range owed in balls on cards at the day's
// end (the sum of every row before it: the liability).
struct CardDay {
  std::string day;
  std::int64_t issued = 0, topped_up = 0;
  std::int64_t drawn = 0;                           // by every station, online and offline
  std::map<std::string, std::int64_t> drawn_at;     // by station
  std::int64_t credited_back = 0;                   // draws cut short, given back
  std::map<std::string, std::int64_t> credited_at;  // by station
  std::int64_t voided = 0;                          // what went with cards voided without a move
  std::int64_t liability = 0;
};

struct RangeReport {
  std::string from, to;
  // Whether the registry has ball cards (and the report's login may read
  // them): only then are their days reported.
  bool cards = false;
  std::vector<CardDay> card_days;      // every day of the range
  std::vector<Report> stations;        // every station of the registry, by name
  std::vector<DoubleUse> double_uses;  // those honoured again in the range, in time order
  std::vector<IssuedDay> issued;       // the days of the range on which any was issued
};

// The days a report covers, from what the command line gave (each optional)
// and today's local date: neither gives today and the 6 days before, `from`
// alone from then to today, `to` alone the 7 days ending then. Rejected, with
// a text for the operator, for a date that is malformed or does not exist,
// `from` after `to`, or more than kReportMaxDays days.
Status report_range(const std::optional<std::string>& from, const std::optional<std::string>& to,
                    const std::string& today, std::string* first, std::string* last);

// Every day from `from` to `to` (valid dates, `from` first), also those
// without an event: the figures `found` has for it, or zeros.
Status every_day(const std::string& from, const std::string& to,
                 const std::map<std::string, DayFigures>& found, std::vector<DayFigures>* out);

}  // namespace teevend
