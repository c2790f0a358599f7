/*
 * Issues, tops up, shows, voids and lists ball cards held in the registry's PostgreSQL database.
 * Each operation that changes cards runs in one Transaction: it locks the existing cards it
 * touches, checks them, writes ledger changes, then commits. The operations bind a reference to
 * the transaction's status, so assigning a statement's result to it decides whether commit goes
 * ahead, and leaving early without a commit rolls the work back through the destructor. A request
 * the card's state forbids comes back as kBallCardRefused with a text for a person, while an
 * answer of the wrong shape is EPROTO.
 */
#include "registry/cards.h"

#include <errno.h>
#include <sodium.h>

#include <algorithm>

#include "platform/clock.h"
#include "records/text.h"
#include "registry/sql_text.h"

namespace teevend {
namespace {

Status unreadable(const char* op) {
  return Status{EPROTO, std::string("registry: ") + op + ": an answer it cannot read"};
}

Status refused(std::string why) {
  return Status{kBallCardRefused, std::move(why)};
}

// A null column and text that whole_number cannot read both come out empty, so a caller that must
// tell them apart has to look at the column itself.
std::optional<std::int64_t> number_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return whole_number(*text);
}

// A card from a row of card_list or card_issue's columns.
bool read_card(const std::vector<std::optional<std::string>>& row, BallCard* out) {
  // Only the fifth column, the end of validity, may be null. `out` is written only once the whole
  // row has been read.
  if (row.size() < 5 || !row[0] || !row[1] || !row[2] || !row[3]) return false;
  const auto draw = number_of(row[1]), balance = number_of(row[2]), issued = number_of(row[3]);
  if (!draw || !balance || !issued) return false;
  BallCard c;
  c.card = *row[0];
  c.draw = static_cast<int>(*draw);
  c.balance = *balance;
  c.issued_ms = *issued;
  c.valid_until_ms = number_of(row[4]);
  // A null here means no end date, but a value that does not parse fails the row; otherwise such a
  // card would pass for one that never expires.
  if (row[4] && !c.valid_until_ms) return false;
  // Eight columns are card_list's row, which carries the voiding, the move and the state. The
  // shorter row comes from card_issue, where a card just made can only be valid.
  if (row.size() == 8) {
    c.voided_ms = number_of(row[5]);
    c.moved_to = row[6].value_or("");
    c.state = row[7].value_or("");
  } else {
    c.state = "valid";
  }
  *out = std::move(c);
  return true;
}

// A card locked for a change: card_lock's row.
struct Locked {
  int draw = 0;
  std::int64_t balance = 0;
  bool voided = false, expired = false;
  std::optional<std::int64_t> valid_until_ms;
};

// Runs statements on `conn` in one transaction, each answering within
// `answer_ns`; a failed one leaves the rest undone (the transaction is
// rolled back, or dropped with the connection).
class Transaction {
 public:
  Transaction(PgConnection& conn, const char* op, std::int64_t answer_ns)
      : conn_(conn), op_(op), answer_ns_(answer_ns) {
    // A failed BEGIN is kept in st_ rather than thrown, so the operations check status() before
    // their first statement.
    st_ = conn_.begin(op_, deadline());
  }
  // Runs on every early return, which is how a refusal lets go of its row locks. The rollback's
  // own result is dropped, as a destructor has nobody to report it to.
  ~Transaction() {
    if (!done_ && conn_.usable()) (void)conn_.rollback(op_, deadline());
  }
  // The failure is returned, not stored in st_: the caller must assign it to the status()
  // reference, or commit() would still go ahead.
  Status run(const std::string& sql, const PgParams& params, PgRows* rows = nullptr) {
    return conn_.query(op_, sql, params, deadline(), rows);
  }
  // The first failure so far.
  Status& status() { return st_; }
  // With a failure already recorded nothing is sent and that failure is returned. done_ then stays
  // false, which leaves the rollback to the destructor.
  Status commit() {
    if (st_.ok()) st_ = conn_.commit(op_, deadline());
    done_ = st_.ok();
    return st_;
  }
  // The card `card` locked, if the registry has it.
  Status lock(const std::string& card, std::optional<Locked>* out) {
    PgRows rows;
    Status st = run(sql::card_lock, {card}, &rows);
    if (!st.ok()) return st;
    out->reset();
    // An unknown card is Ok with `out` empty, so that the caller can word its own refusal.
    if (rows.rows.empty()) return Status::Ok();
    const auto& r = rows.rows[0];
    Locked l;
    const auto draw = r.size() == 6 ? number_of(r[1]) : std::nullopt;
    const auto balance = r.size() == 6 ? number_of(r[2]) : std::nullopt;
    if (!draw || !balance || !r[3] || !r[4]) return unreadable(op_);
    l.draw = static_cast<int>(*draw);
    l.balance = *balance;
    // PostgreSQL writes a boolean in text form as "t" or "f".
    l.voided = *r[3] == "t";
    l.expired = *r[4] == "t";
    l.valid_until_ms = number_of(r[5]);
    *out = l;
    return Status::Ok();
  }
  // A ledger row of `kind` and `balls` on `card`, and its balance changed
  // by them: the balance after it.
  Status change(const std::string& card, const char* kind, std::int64_t balls,
                std::int64_t* balance) {
    PgRows rows;
    Status st = run(sql::card_change, {card, std::string(kind), std::to_string(balls)}, &rows);
    if (!st.ok()) return st;
    std::optional<std::int64_t> after = rows.rows.size() == 1 && rows.rows[0].size() == 1
                                            ? number_of(rows.rows[0][0])
                                            : std::nullopt;
    // Anything but one row holding one number fails the change, and with it the transaction, since
    // the new balance would be unknown.
    if (!after) return unreadable(op_);
    if (balance != nullptr) *balance = *after;
    return Status::Ok();
  }

 private:
  // Counted afresh for each statement, so a transaction may outlast answer_ns: voiding a card onto
  // a new one takes at least seven round trips, from BEGIN to COMMIT, each with its own limit.
  std::int64_t deadline() const { return monotonic_ns() + answer_ns_; }
  PgConnection& conn_;
  const char* op_;
  std::int64_t answer_ns_;
  Status st_;
  bool done_ = false;
};

// Makes one fresh card in `tx`, drawn again while the registry has it.
Status make_card(Transaction& tx, int balance, int draw, std::optional<std::int64_t> valid_until_ms,
                 BallCard* out) {
  // There is no limit on the draws: the loop ends with a card made or with a failed statement. A
  // taken code shows as an empty result, not an error, so the transaction stays usable for the
  // next try.
  for (;;) {
    PgRows rows;
    const PgParams params = {fresh_ball_card(), std::to_string(draw), std::to_string(balance),
                             valid_until_ms
                                 ? std::optional<std::string>(std::to_string(*valid_until_ms))
                                 : std::nullopt};
    Status st = tx.run(sql::card_issue, params, &rows);
    if (!st.ok()) return st;
    if (rows.rows.empty()) continue;  // there already: drawn again
    if (!read_card(rows.rows[0], out)) return unreadable("card issue");
    return Status::Ok();
  }
}

// The card may be whatever was typed or scanned, so control bytes are made visible before it goes
// into a message: ESC appears as "^[".
std::string shown_card(const std::string& card) {
  return "card " + shown(card);
}

}  // namespace

std::string fresh_ball_card() {
  std::string card;
  for (std::size_t i = 0; i < kBallCardLength; ++i) {
    // randombytes_uniform gives each index below the alphabet's size the same chance, which a
    // plain remainder of a random number would not.
    card +=
        kBallCardLetters[randombytes_uniform(static_cast<std::uint32_t>(kBallCardLetters.size()))];
  }
  return card;
}

// The cards are made all or none: one failure undoes those before it and leaves *out as it was.
Status issue_ball_cards(PgConnection& conn, int balance, int draw, int count,
                        std::optional<std::int64_t> valid_until_ms, std::int64_t answer_ns,
                        std::vector<BallCard>* out,
                        const std::function<void(std::size_t)>& issued) {
  Transaction tx(conn, "card issue", answer_ns);
  std::vector<BallCard> cards;
  Status& st = tx.status();
  while (st.ok() && cards.size() < static_cast<std::size_t>(count)) {
    BallCard c;
    st = make_card(tx, balance, draw, valid_until_ms, &c);
    if (!st.ok()) break;
    cards.push_back(std::move(c));
    // Called before the commit, so it reports progress only: a card counted here can still be
    // undone.
    if (issued) issued(cards.size());
  }
  if (Status done = tx.commit(); !done.ok()) return done;
  *out = std::move(cards);
  return Status::Ok();
}

Status top_up_ball_card(PgConnection& conn, const std::string& card, int balls,
                        std::int64_t answer_ns, std::int64_t* balance) {
  Transaction tx(conn, "card top-up", answer_ns);
  std::optional<Locked> locked;
  Status& st = tx.status();
  if (st.ok()) st = tx.lock(card, &locked);
  if (!st.ok()) return st;
  if (!locked) return refused(shown_card(card) + " is not one of the registry's");
  if (locked->voided) return refused(shown_card(card) + " is voided");
  if (locked->expired) return refused(shown_card(card) + " has expired");
  // The lock keeps this balance current until the commit. A balance below zero counts as it is: -3
  // with 10 more is checked as 7.
  if (locked->balance + balls > kMaxBallCardBalance) {
    return refused(shown_card(card) + " holds " + std::to_string(locked->balance) +
                   " balls: with " + std::to_string(balls) + " more it would hold more than " +
                   std::to_string(kMaxBallCardBalance));
  }
  // `balance` is filled before the commit, so it holds only if the call returns Ok.
  st = tx.change(card, "topped_up", balls, balance);
  return tx.commit();
}

Status show_ball_card(PgConnection& conn, const std::string& card, std::int64_t answer_ns,
                      BallCard* out, std::vector<BallCardRow>* rows) {
  // The card and its rows of one snapshot: a draw between them changes
  // neither.
  Transaction tx(conn, "card show", answer_ns);
  Status& st = tx.status();
  // Must come before both reads, so that they fall under the same snapshot.
  if (st.ok()) st = tx.run(sql::snapshot, {});
  PgRows found, ledger;
  if (st.ok()) st = tx.run(sql::card_list, {card}, &found);
  if (st.ok()) st = tx.run(sql::card_ledger_rows, {card}, &ledger);
  // Both results are in memory by now, so the transaction can end before they are checked.
  if (Status done = tx.commit(); !done.ok()) return done;
  if (found.rows.empty()) return refused(shown_card(card) + " is not one of the registry's");
  if (!read_card(found.rows[0], out)) return unreadable("card show");
  rows->clear();
  for (const auto& r : ledger.rows) {
    const auto at = r.size() == 6 ? number_of(r[0]) : std::nullopt;
    const auto balls = r.size() == 6 ? number_of(r[2]) : std::nullopt;
    if (!at || !balls || !r[1]) return unreadable("card show");
    // The last field takes the fifth column, or the sixth when that is null, or else is empty.
    rows->push_back({*at, *r[1], *balls, r[3].value_or(""), r[4] ? *r[4] : r[5].value_or("")});
  }
  return Status::Ok();
}

Status void_ball_card(PgConnection& conn, const std::string& card, const std::string& move_to,
                      bool make_new, std::int64_t answer_ns, BallCardVoided* out) {
  Transaction tx(conn, "card void", answer_ns);
  Status& st = tx.status();
  if (!st.ok()) return st;
  if (!move_to.empty() && move_to == card) {
    return refused(shown_card(card) + " cannot take its own balance");
  }
  // Both cards locked in one order, so that two voids that move each way
  // never wait for each other.
  std::optional<Locked> old, to;
  // Whichever card sorts first is locked first: voiding B onto A and A onto B both start with A,
  // so one simply waits for the other to finish.
  if (!move_to.empty() && move_to < card) st = tx.lock(move_to, &to);
  if (st.ok()) st = tx.lock(card, &old);
  if (st.ok() && !move_to.empty() && move_to > card) st = tx.lock(move_to, &to);
  if (!st.ok()) return st;
  if (!old) return refused(shown_card(card) + " is not one of the registry's");
  if (old->voided) return refused(shown_card(card) + " is voided already");
  // Voiding would wipe out the debt or move it to another card. At -3 the text asks for a top-up
  // of 3, after which the balance is 0 and the void can go on.
  if (old->balance < 0) {
    return refused(shown_card(card) + " is " + std::to_string(-old->balance) +
                   (old->balance == -1 ? " ball" : " balls") +
                   " below zero (offline draws took more than it held): top it up by " +
                   std::to_string(-old->balance) + " first");
  }
  if (!move_to.empty()) {
    if (!to) return refused(shown_card(move_to) + " is not one of the registry's");
    if (to->voided) return refused(shown_card(move_to) + " is voided");
    if (to->expired) return refused(shown_card(move_to) + " has expired");
    if (to->balance + old->balance > kMaxBallCardBalance) {
      return refused(shown_card(move_to) + " would hold more than " +
                     std::to_string(kMaxBallCardBalance) + " balls");
    }
  }
  BallCardVoided done;
  done.balls = old->balance;
  std::string target = move_to;
  if (make_new) {
    BallCard made;
    // The new card starts at 0 and gets its balls by the moved_in row below, so that the ledger
    // accounts for them. It keeps the old card's draw and end of validity.
    st = make_card(tx, 0, old->draw, old->valid_until_ms, &made);
    if (!st.ok()) return st;
    target = made.card;
    done.made = made;
  }
  if (target.empty()) {
    st = tx.change(card, "voided", -old->balance, nullptr);
  } else {
    // Both rows carry the same number with opposite signs, so no ball is gained or lost: 12 moved
    // onto a card holding 5 gives -12 here, +12 there, and to_balance 17.
    st = tx.change(card, "moved_out", -old->balance, nullptr);
    if (st.ok()) st = tx.change(target, "moved_in", old->balance, &done.to_balance);
    // make_card read this card while it was still at 0.
    if (st.ok() && done.made) done.made->balance = done.to_balance;
  }
  if (st.ok()) {
    st = tx.run(sql::card_void_mark,
                {card, target.empty() ? std::nullopt : std::optional<std::string>(target)});
  }
  if (Status committed = tx.commit(); !committed.ok()) return committed;
  *out = std::move(done);
  return Status::Ok();
}

Status list_ball_cards(PgConnection& conn, std::int64_t answer_ns, std::vector<BallCard>* out) {
  PgRows rows;
  Status st =
      conn.query("card list", sql::card_list, {std::nullopt}, monotonic_ns() + answer_ns, &rows);
  if (!st.ok()) return st;
  std::vector<BallCard> cards;
  for (const auto& r : rows.rows) {
    BallCard c;
    // read_card would also take a shorter row and call the card valid, so the full width is
    // required here.
    if (r.size() != 8 || !read_card(r, &c)) return unreadable("card list");
    cards.push_back(std::move(c));
  }
  *out = std::move(cards);
  return Status::Ok();
}

}  // namespace teevend
