// The office's side of the range's ball cards: `teevend-registry card`
// issues them, tops them up, shows, voids and lists them. A ball card holds
// a balance of balls bought at the till, which every station of the range
// draws on (the station's side is Registry::draw and what follows it).
//
// Every change of a balance is a row of the card's ledger (teevend.card_ledger,
// never changed once written) and the same change of `cards.balance`, in one
// transaction under the card's row lock, which a station's draw takes too:
// a balance is always the sum of its card's rows. A station's login has no
// right to any of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.h"
#include "platform/status.h"
#include "registry/registry.h"

namespace teevend {

// The most balls one top-up adds, and the most a card may hold.
inline constexpr int kMaxBallCardTopUp = 100'000;
inline constexpr int kMaxBallCardBalance = 1'000'000;

// A fresh card drawn by libsodium's generator (sodium_init() first).
std::string fresh_ball_card();

// A card as the registry has it. Times are Unix time in milliseconds.
struct BallCard {
  std::string card;
  int draw = 0;              // the balls one draw gives
  std::int64_t balance = 0;  // below zero only by offline draws
  std::int64_t issued_ms = 0;
  std::optional<std::int64_t> valid_until_ms;  // none: until voided
  std::optional<std::int64_t> voided_ms;
  std::string moved_to;  // where a voided card's balance went; empty: nowhere
  std::string state;     // valid, expired or voided
};

// A row of a card's ledger.
struct BallCardRow {
  std::int64_t at_ms = 0;
  std::string kind;  // issued, topped_up, drawn, drawn_offline, credited_back, ...
  std::int64_t balls = 0;
  std::string station;  // a draw's or a credit back's; empty for the till's
  std::string ref;      // a draw's reference, or a credit back's draw's
};

// Why the registry would not do what was asked of a card (it is unknown,
// voided, expired, ...): a sentence for the operator. Nothing was changed.
inline constexpr int kBallCardRefused = EPERM;

// Issues `count` fresh cards of `balance` balls and a draw of `draw`, valid
// until `valid_until_ms` (none: until voided), each with its `issued` row,
// in one transaction: all of them, or none. `issued` (when given) is told
// how many are drawn so far.
Status issue_ball_cards(PgConnection& conn, int balance, int draw, int count,
                        std::optional<std::int64_t> valid_until_ms, std::int64_t answer_ns,
                        std::vector<BallCard>* out,
                        const std::function<void(std::size_t)>& issued = {});

// Adds `balls` to a valid card: its `topped_up` row. `*balance` is the
// balance after it. kBallCardRefused for a card unknown, voided or expired,
// or one the top-up would take past kMaxBallCardBalance.
Status top_up_ball_card(PgConnection& conn, const std::string& card, int balls,
                        std::int64_t answer_ns, std::int64_t* balance);

// The card and every row of its ledger, oldest first. kBallCardRefused for
// a card unknown.
Status show_ball_card(PgConnection& conn, const std::string& card, std::int64_t answer_ns,
                      BallCard* out, std::vector<BallCardRow>* rows);

// What void_ball_card did: the balance that went, and where.
struct BallCardVoided {
  std::int64_t balls = 0;
  std::optional<BallCard> made;  // the card made for it, with --move-to new
  std::int64_t to_balance = 0;   // the balance of the card it moved to, after the move
};

// Voids `card` from now on. With `move_to` its balance moves to that card
// (a `moved_out` row and a `moved_in` one); with `move_to` empty and
// `make_new`, to a card made now of the same draw and validity; else a
// `voided` row takes the balance to 0. kBallCardRefused for a card unknown or
// voided, a card to move to that is unknown, voided, expired or the card
// itself, and a card below zero (offline draws took more than it held: a
// top-up makes that good first).
Status void_ball_card(PgConnection& conn, const std::string& card, const std::string& move_to,
                      bool make_new, std::int64_t answer_ns, BallCardVoided* out);

// Every card, the oldest first.
Status list_ball_cards(PgConnection& conn, std::int64_t answer_ns, std::vector<BallCard>* out);

}  // namespace teevend
